#pragma once
// The Debug Adapter Protocol session: requests from an editor in, responses and events out,
// the target reached as a debugger client of VUV's TCP port (dbgcli::Session).

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <vector>

namespace dap {

// Where messages to the editor go; called from the adapter's threads, one call at a time.
class Output {
public:
  virtual ~Output() = default;
  virtual void send(const nlohmann::json& message) = 0;
  // Several messages at once, in order (one write where the transport can).
  virtual void send(const std::vector<nlohmann::json>& messages);
};

class Adapter {
public:
  explicit Adapter(Output& out);
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // Handles one message from the editor. Whatever it holds gets a response (an error response
  // for bad input); execution requests answer at once and report their end as an event.
  // A message without a seq to answer, or one in a frame that is not DAP's, is said on the
  // console instead.
  void handle(const nlohmann::json& message);
  // Says on the console that a frame was dropped, and why.
  void dropped(const std::string& why);
  // Whether the editor ended the session (disconnect): the caller stops reading.
  bool finished() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace dap
