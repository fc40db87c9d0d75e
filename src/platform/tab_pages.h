#pragma once
// The pages of a dialog's tab controls and the dialog a page belongs to: the bookkeeping every
// desktop backend keeps alike, so that each keeps only what its toolkit does with a page.
// Page is the backend's dialog class: it holds one TabPages<Page> as `tab_pages_` and lets
// this class reach it (a friend).

#include <algorithm>
#include <map>
#include <vector>

namespace platform {

template <class Page>
class TabPages {
public:
  explicit TabPages(Page* self) : self_(self) {}
  // Makes this dialog a page of the parent's tab control `tab`, after the pages already there.
  void join(Page& parent, int tab) {
    parent_ = &parent;
    parent.tab_pages_.pages_[tab].push_back(self_);
  }
  ~TabPages() { detach(); }
  TabPages(const TabPages&) = delete;
  TabPages& operator=(const TabPages&) = delete;

  // Leaves the parent and lets the pages go: a dialog torn down is nobody's page or parent.
  void detach() {
    for (auto& [tab, pages] : pages_)
      for (Page* page : pages) page->tab_pages_.parent_ = nullptr;
    pages_.clear();
    if (parent_)
      for (auto& [tab, pages] : parent_->tab_pages_.pages_) std::erase(pages, self_);
    parent_ = nullptr;
  }

  Page* parent() const { return parent_; }
  // The top-level dialog this one is (a page of a page of) or is.
  Page& top() const {
    Page* dialog = self_;
    while (dialog->tab_pages_.parent_) dialog = dialog->tab_pages_.parent_;
    return *dialog;
  }
  // The pages of the tab control `tab`, in tab order.
  const std::vector<Page*>& of(int tab) const {
    static const std::vector<Page*> none;
    auto it = pages_.find(tab);
    return it == pages_.end() ? none : it->second;
  }
  Page* at(int tab, int index) const {
    const std::vector<Page*>& pages = of(tab);
    return index >= 0 && index < int(pages.size()) ? pages[size_t(index)] : nullptr;
  }
  // The tab controls that hold pages.
  std::vector<int> tabs() const {
    std::vector<int> ids;
    for (const auto& [tab, pages] : pages_) ids.push_back(tab);
    return ids;
  }
  // Every page of every tab control.
  std::vector<Page*> all() const {
    std::vector<Page*> every;
    for (const auto& [tab, pages] : pages_) every.insert(every.end(), pages.begin(), pages.end());
    return every;
  }
  // Shows the page at `current` of the tab control `tab` and hides the others:
  // show(page, shown) does it the toolkit's way.
  template <class Show>
  void show_only(int tab, int current, Show show) const {
    const std::vector<Page*>& pages = of(tab);
    for (size_t i = 0; i < pages.size(); ++i) show(*pages[i], int(i) == current);
  }

private:
  Page* self_;
  Page* parent_ = nullptr;
  std::map<int, std::vector<Page*>> pages_;  // by tab control
};

}  // namespace platform
