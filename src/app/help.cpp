/*
 * Looks for the HTML guide in three folders relative to the program and has the dialog open the
 * first one that exists, reporting a failure as one translated line through tell().
 */
#include "app/help.h"

#include <filesystem>

#include "app/text.h"
#include "i18n/i18n.h"
#include "platform/paths.h"

namespace app {

std::vector<std::string> user_guide_places(const std::string& program_dir) {
  const std::filesystem::path dir = platform::native_path(program_dir);
  const std::filesystem::path relative[] = {u8"../doc", u8"../share/doc/vuv", u8"../../doc"};
  std::vector<std::string> places;
  // The ".." is resolved on the text alone, so "/opt/bin" with "../doc" gives
  // "/opt/doc/user-guide.html" even where no such folder exists.
  for (const auto& folder : relative)
    places.push_back(platform::utf8_path((dir / folder / USER_GUIDE_FILE).lexically_normal()));
  return places;
}

bool open_user_guide(platform::Dialog& dialog, const std::string& program_dir,
                     const std::function<void(const std::string& text)>& tell) {
  const std::vector<std::string> places = user_guide_places(program_dir);
  for (const std::string& place : places) {
    if (!platform::is_regular_file(place)) continue;
    if (dialog.open_document(place)) return true;
    tell(text_printf(i18n::tr(HELP_OPEN_FAILED), place.c_str()));
    // A guide that exists but cannot be opened ends the search; later places are not tried.
    return false;
  }
  std::string looked;
  for (const std::string& place : places) looked += (looked.empty() ? "" : ", ") + place;
  tell(text_printf(i18n::tr(HELP_NOT_FOUND), USER_GUIDE_FILE, looked.c_str()));
  return false;
}

}  // namespace app
