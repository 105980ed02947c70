/*
 * Routes grant requests from the control server to the registration of the device they name, and
 * routes the answers back. Each request takes a number from the counter that attachments also use
 * and waits in waiting_ with its callback. It is answered once: by answered() when the relay
 * replies, or with an error by detach() or clear(). Senders and callbacks are moved out and run
 * after the lock is released.
 */
#include "sharing/grant_desk.hpp"

namespace zorvane {

std::uint64_t GrantDesk::attach(const std::string& serial, Sender send) {
  const std::lock_guard lock(mutex_);
  // A new attach for the same serial replaces the older entry, and the older registration's later
  // detach then finds a different number and does nothing.
  const std::uint64_t attachment = next_++;
  attached_[serial] = {attachment, std::move(send)};
  return attachment;
}

// Called with the lock held; a null serial takes every waiting request, otherwise only that
// serial's.
std::vector<GrantDesk::Answered> GrantDesk::take_waiting(const std::string* serial) {
  std::vector<Answered> failed;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (serial == nullptr || it->second.serial == *serial) {
      failed.push_back(std::move(it->second.done));
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  return failed;
}

void GrantDesk::detach(const std::string& serial, std::uint64_t attachment) {
  std::vector<Answered> failed;
  {
    const std::lock_guard lock(mutex_);
    const auto it = attached_.find(serial);
    // A detach from a registration that a newer attach has replaced leaves the newer one and its
    // requests alone.
    if (it == attached_.end() || it->second.attachment != attachment) return;
    attached_.erase(it);
    failed = take_waiting(&serial);
  }
  for (const Answered& done : failed) done({.error = "与中继的连接已断开"});
}

void GrantDesk::listed(const std::string& serial, std::vector<wire::GrantInfo> grants) {
  const std::lock_guard lock(mutex_);
  grants_[serial] = std::move(grants);
}

void GrantDesk::answered(const wire::GrantAnswer& answer) {
  Answered done;
  {
    const std::lock_guard lock(mutex_);
    const auto it = waiting_.find(answer.request);
    // An answer for an unknown or already answered request is dropped.
    if (it == waiting_.end()) return;
    done = std::move(it->second.done);
    waiting_.erase(it);
  }
  done(answer);
}

bool GrantDesk::send(const std::string& serial, const std::function<std::string(std::uint64_t)>& message,
                     Answered done) {
  Sender sender;
  std::uint64_t request = 0;
  {
    const std::lock_guard lock(mutex_);
    const auto it = attached_.find(serial);
    // Returns before a number is taken or the callback stored, so `done` is never called.
    if (it == attached_.end()) return false;
    request = next_++;
    waiting_[request] = {serial, std::move(done)};
    sender = it->second.send;
  }
  sender(message(request));
  return true;
}

bool GrantDesk::make(const std::string& serial, std::int64_t seconds, Answered done) {
  return send(serial, [seconds](std::uint64_t request) { return wire::grant_make_message(request, seconds); },
              std::move(done));
}

bool GrantDesk::revoke(const std::string& serial, const std::string& id, Answered done) {
  return send(serial, [&id](std::uint64_t request) { return wire::grant_revoke_message(request, id); },
              std::move(done));
}

std::optional<std::string> GrantDesk::serial_of(const std::string& id) const {
  const std::lock_guard lock(mutex_);
  for (const auto& [serial, list] : grants_)
    for (const wire::GrantInfo& grant : list)
      if (grant.id == id) return serial;
  return std::nullopt;
}

bool GrantDesk::can_grant(const std::string& serial) const {
  const std::lock_guard lock(mutex_);
  return attached_.count(serial) != 0;
}

std::map<std::string, std::vector<wire::GrantInfo>> GrantDesk::grants() const {
  const std::lock_guard lock(mutex_);
  return grants_;
}

void GrantDesk::clear() {
  std::vector<Answered> failed;
  {
    const std::lock_guard lock(mutex_);
    attached_.clear();
    grants_.clear();
    failed = take_waiting(nullptr);
  }
  for (const Answered& done : failed) done({.error = "服务端已停止"});
}

}  // namespace zorvane
