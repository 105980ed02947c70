#pragma once
// The device host's side of grants: which shared devices can ask their relay
// for one right now (a registration with a relay that carries), each
// device's live grants as the relay last listed them, and the requests on
// their way. The run's agents report here from the run's loop; the control
// server asks from its own. Everything is behind one mutex; callbacks run on
// the agent's loop, never under the lock.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wire/grant_messages.hpp"

namespace zorvane {

class GrantDesk {
 public:
  // Hands one text message to the registration's connection; called on any
  // thread, it posts to the agent's loop.
  using Sender = std::function<void(std::string text)>;
  using Answered = std::function<void(const wire::GrantAnswer& answer)>;

  // The device's registration can carry grant messages from now on. Returns
  // what detach needs.
  std::uint64_t attach(const std::string& serial, Sender send);
  // The registration ended: its requests are answered with an error.
  void detach(const std::string& serial, std::uint64_t attachment);
  void listed(const std::string& serial, std::vector<wire::GrantInfo> grants);
  void answered(const wire::GrantAnswer& answer);

  // Sends a make (`seconds`) or, with `id`, a revoke for `serial`. False,
  // and `done` never called, when the device has no registration that
  // carries them.
  bool make(const std::string& serial, std::int64_t seconds, Answered done);
  bool revoke(const std::string& serial, const std::string& id, Answered done);
  // Which device a live grant with that id belongs to.
  std::optional<std::string> serial_of(const std::string& id) const;
  // Whether the device can ask for grants now.
  bool can_grant(const std::string& serial) const;
  std::map<std::string, std::vector<wire::GrantInfo>> grants() const;
  // The run ended: lists and registrations go, waiting requests fail.
  void clear();

 private:
  struct Attached {
    std::uint64_t attachment = 0;
    Sender send;
  };
  struct Waiting {
    std::string serial;
    Answered done;
  };
  bool send(const std::string& serial, const std::function<std::string(std::uint64_t)>& message, Answered done);
  std::vector<Answered> take_waiting(const std::string* serial);

  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::string, Attached> attached_;
  std::map<std::string, std::vector<wire::GrantInfo>> grants_;
  std::map<std::uint64_t, Waiting> waiting_;
};

}  // namespace zorvane
