// One stream of the device endpoint as its state machine sees it: every way
// an open can fail ends the local server's wait with the one close it can
// match, a lost connection is replaced only while the request cannot have
// left, and nothing is said once the stream is over.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "adb/transport_message.hpp"
#include "remote/byte_queue.hpp"
#include "remote/stream_machine.hpp"

namespace zorvane {

// Lets gtest show a LocalMessage in a failed EXPECT_EQ: the command's four bytes printed as text,
// both arguments, then the payload in quotes when there is one. It sits in namespace zorvane so
// gtest finds it by argument-dependent lookup.
void PrintTo(const LocalMessage& m, std::ostream* os) {
  *os << std::string(reinterpret_cast<const char*>(&m.command), 4) << "(" << m.arg0 << "," << m.arg1 << ")";
  if (!m.data.empty()) *os << " '" << m.data << "'";
}

namespace {

// The stream ids every helper message carries: the helpers below put OURS in arg0 and THEIRS in
// arg1.
constexpr std::uint32_t OURS = 1;
constexpr std::uint32_t THEIRS = 7;
// The request the machine must hand to the relay whole, before any local write; the write-order
// test expects it as the first piece.
const std::string OPENING = "0011host:transport:S000bshell:echo";

LocalMessage okay() { return {transport::OKAY, OURS, THEIRS}; }
LocalMessage wrte(std::string data) { return {transport::WRTE, OURS, THEIRS, std::move(data)}; }
LocalMessage clse() { return {transport::CLSE, OURS, THEIRS}; }
// The only close a server can match for an OPEN it has no answer to.
LocalMessage refused() { return {transport::CLSE, 0, THEIRS}; }

// One event, or a call for what goes to the relay next.
struct Step {
  // kind picks which machine call step() makes. text holds a reason or a payload, and command with
  // arg0 is used only by local messages.
  enum Kind { taken, unavailable, bytes, lost, next, sent, send_failed, local, deadline } kind;
  std::string text{};
  std::uint32_t command = 0;
  // Defaults to THEIRS so a local message names this stream unless a case sets another id, such as
  // 0 or 8.
  std::uint32_t arg0 = THEIRS;
};
Step taken() { return {Step::taken}; }
Step unavailable(std::string why) { return {Step::unavailable, std::move(why)}; }
Step bytes(std::string data) { return {Step::bytes, std::move(data)}; }
Step lost(std::string why = "gone") { return {Step::lost, std::move(why)}; }
Step next() { return {Step::next}; }
Step sent() { return {Step::sent}; }
Step send_failed() { return {Step::send_failed, "reset"}; }
// Passing an arg0 other than THEIRS tests how the machine treats messages naming another stream.
Step from_local(std::uint32_t command, std::string data = {}, std::uint32_t arg0 = THEIRS) {
  return {Step::local, std::move(data), command, arg0};
}
Step deadline() { return {Step::deadline, "the device host did not answer within 10 s"}; }

// Everything the machine asked for over a run of steps.
struct Record {
  std::vector<LocalMessage> to_local;
  std::vector<std::string> to_relay;
  int takes = 0;
  std::string failure;
  bool link_failure = false;
};

// Maps one Step to one machine call and returns its actions. Only next returns nothing: it asks
// for at most 4 bytes for the relay and records a piece only when one is non-empty.
StreamActions step(StreamMachine& machine, const Step& s, Record& record) {
  switch (s.kind) {
    case Step::taken: return machine.relay_taken();
    case Step::unavailable: return machine.relay_unavailable(s.text);
    case Step::bytes: return machine.relay_bytes(s.text);
    case Step::lost: return machine.relay_lost(s.text);
    case Step::next: {
      std::string piece = machine.next_for_relay(4);
      if (!piece.empty()) record.to_relay.push_back(std::move(piece));
      return {};
    }
    case Step::sent: return machine.relay_sent();
    case Step::send_failed: return machine.relay_send_failed(s.text);
    case Step::local: return machine.local(s.command, s.arg0, s.text);
    case Step::deadline: return machine.deadline(s.text);
  }
  // Reached only for a kind outside the enum.
  return {};
}

// Calls start() first, then feeds every step, folding all actions into one Record. Messages to the
// local server keep their order, and takes counts each request for a relay connection.
Record run(StreamMachine& machine, const std::vector<Step>& steps) {
  Record record;
  const auto note = [&record](const StreamActions& actions) {
    record.to_local.insert(record.to_local.end(), actions.to_local.begin(), actions.to_local.end());
    record.takes += actions.take_relay ? 1 : 0;
    // A stream is expected to report one failure at most, so a second non-empty failure fails the
    // test, and the first failure's text is overwritten.
    if (!actions.failure.empty()) {
      EXPECT_TRUE(record.failure.empty()) << "a second failure: " << actions.failure;
      record.failure = actions.failure;
      record.link_failure = actions.link_failure;
    }
  };
  note(machine.start());
  for (const Step& s : steps) note(step(machine, s, record));
  return record;
}

// A relay connection is taken, the opening goes out and is sent, and both OKAY answers arrive in a
// single read, giving the local server its one okay().
const std::vector<Step> OPENED = {taken(), next(), sent(), bytes("OKAYOKAY")};

// Copies OPENED and appends more, so each case starts from a stream that is already open.
std::vector<Step> opened_then(std::vector<Step> more) {
  std::vector<Step> steps = OPENED;
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

TEST(StreamMachine, EachFaultEndsAsTheLocalServerCanSee) {
  using P = StreamMachine::Phase;
  // Each row gives the steps and everything a run must end with: the messages to the local server,
  // the failure text, whether it counts as a link failure, the number of relay takes and the final
  // phase.
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<LocalMessage> to_local;
    std::string failure;
    bool link_failure;
    int takes;
    P phase;
  } cases[] = {
      {"opens, carries, ends with the relay",
       {taken(), next(), sent(), bytes("OKAYOK"), bytes("AYhi"), from_local(transport::OKAY), lost()},
       {okay(), wrte("hi"), clse()}, "", false, 1, P::over},
      {"the relay's FAIL", {taken(), next(), sent(), bytes("FAIL0013device host offline")},
       {refused()}, "device host offline", true, 1, P::over},
      {"the service's FAIL after the transport's OKAY", {taken(), next(), sent(), bytes("OKAYFAIL0006closed")},
       {refused()}, "closed", false, 1, P::over},
      {"an answer that is not adb's", {taken(), next(), sent(), bytes("HTTP/1.1 200")},
       {refused()}, "the remote side answered with something other than OKAY or FAIL", true, 1, P::over},
      {"the deadline while the answer is awaited", {taken(), next(), sent(), deadline()},
       {refused()}, "the device host did not answer within 10 s", true, 1, P::over},
      {"the deadline while no relay connection has come, which comes later", {deadline(), taken()},
       {refused()}, "the device host did not answer within 10 s", true, 1, P::over},
      {"no relay connection", {unavailable("IO error: Connection refused")},
       {refused()}, "IO error: Connection refused", true, 1, P::over},
      {"lost before the opening left: replaced once",
       {taken(), lost(), taken(), next(), sent(), bytes("OKAYOKAY")}, {okay()}, "", false, 2, P::open},
      {"a send that failed: replaced once, and not twice",
       {taken(), next(), send_failed(), taken(), next(), send_failed()}, {refused()}, "reset", true, 2, P::over},
      {"lost after the opening left: never replaced", {taken(), next(), sent(), lost()},
       {refused()}, "gone", true, 1, P::over},
      {"lost while the opening is being sent: never replaced", {taken(), next(), lost()},
       {refused()}, "gone", true, 1, P::over},
      {"lost between the two answers", {taken(), next(), sent(), bytes("OKAY"), lost()},
       {refused()}, "gone", false, 1, P::over},
      {"no OKAY after a failed open, whatever comes late",
       {taken(), next(), sent(), deadline(), bytes("OKAYOKAYhi"), from_local(transport::WRTE, "x"), lost()},
       {refused()}, "the device host did not answer within 10 s", true, 1, P::over},
      {"no OKAY for a write after the relay's end", opened_then({lost(), from_local(transport::WRTE, "late")}),
       {okay(), clse()}, "", false, 1, P::over},
      {"the close waits for the last WRTE's OKAY",
       opened_then({bytes("ab"), lost(), from_local(transport::OKAY)}), {okay(), wrte("ab"), clse()}, "", false, 1,
       P::over},
      {"CLSE(0, ours) from an older server ends the stream",
       opened_then({from_local(transport::CLSE, {}, 0), bytes("dropped")}), {okay()}, "", false, 1, P::over},
      {"a message naming another stream of theirs is ignored",
       opened_then({from_local(transport::CLSE, {}, 8), from_local(transport::WRTE, "x", 0)}), {okay()}, "", false, 1,
       P::open},
      {"the local close waits until its writes have gone",
       opened_then({from_local(transport::WRTE, "abc"), from_local(transport::CLSE), next(), sent()}),
       {okay(), okay()}, "", false, 1, P::over},
  };
  // Every case gets a fresh machine with a 4096-byte payload limit, so no state carries from one
  // row to the next.
  for (const auto& c : cases) {
    // Puts the case's name in any failure message from this iteration.
    SCOPED_TRACE(c.name);
    StreamMachine machine(OURS, THEIRS, OPENING, 4096);
    const Record record = run(machine, c.steps);
    EXPECT_EQ(record.to_local, c.to_local);
    EXPECT_EQ(record.failure, c.failure);
    EXPECT_EQ(record.link_failure, c.link_failure);
    EXPECT_EQ(record.takes, c.takes);
    EXPECT_EQ(machine.phase(), c.phase);
  }
}

// What goes to the relay: the opening whole, then the local server's
// writes in order, one piece in flight at a time, each acknowledged at once
// while the queue has room.
TEST(StreamMachine, LocalWritesGoOnInOrderOnePieceAtATime) {
  // OPENING leaves whole even though next() asks for 4 bytes, as the first to_relay entry shows.
  StreamMachine machine(OURS, THEIRS, OPENING, 4096);
  // Traced: after OPENED, each WRTE is acknowledged at once, giving the second and third okay().
  // The first next() yields "hell". The second yields nothing while that piece is in flight. After
  // sent(), next() joins "o" and "!" into "o!", and the last next() finds the queue empty.
  const Record record = run(machine, opened_then({from_local(transport::WRTE, "hello"),
                                                  from_local(transport::WRTE, "!"), next(), next(), sent(), next(),
                                                  sent(), next()}));
  EXPECT_EQ(record.to_relay, (std::vector<std::string>{OPENING, "hell", "o!"}));
  EXPECT_EQ(record.to_local, (std::vector<LocalMessage>{okay(), okay(), okay()}));
}

// A local server that does not take what the relay sends stops the reading
// of the relay once a full buffer waits; its OKAY lets it go on.
TEST(StreamMachine, AFullBufferTowardTheLocalServerHoldsTheRelayBack) {
  constexpr std::uint32_t PAYLOAD = 4096;
  StreamMachine machine(OURS, THEIRS, OPENING, PAYLOAD);
  run(machine, OPENED);
  EXPECT_TRUE(machine.wants_relay_bytes());
  // Relay bytes equal to the buffer size plus one payload: one WRTE of exactly PAYLOAD bytes goes
  // to the local server, and the remaining STREAM_BUFFER_BYTES fill the buffer, so reading from
  // the relay stops.
  const StreamActions first = machine.relay_bytes(std::string(STREAM_BUFFER_BYTES + PAYLOAD, 'x'));
  ASSERT_EQ(first.to_local.size(), 1u);
  EXPECT_EQ(first.to_local[0].data.size(), PAYLOAD);
  EXPECT_FALSE(machine.wants_relay_bytes());
  // The local server's OKAY releases the next PAYLOAD-sized WRTE; that drains the buffer below
  // full, so the relay is read again.
  const StreamActions next = machine.local(transport::OKAY, THEIRS, {});
  ASSERT_EQ(next.to_local.size(), 1u);
  EXPECT_EQ(next.to_local[0].data.size(), PAYLOAD);
  EXPECT_TRUE(machine.wants_relay_bytes());
}

TEST(ByteQueue, TakesInOrderAndMovesWholePieces) {
  ByteQueue queue;
  std::string big(1024 * 1024, 'b');
  // The address is taken before the move, so the whole-piece take can be checked against it.
  const char* const buffer = big.data();
  queue.push("abc");
  queue.push("");
  queue.push("defgh");
  queue.push(std::move(big));
  // The empty push adds nothing: 3 + 0 + 5 bytes plus the 1 MiB piece.
  EXPECT_EQ(queue.size(), 8u + 1024 * 1024);
  EXPECT_EQ(queue.take(2), "ab");
  // A take can span pieces: "c" from the first piece and "def" from the third.
  EXPECT_EQ(queue.take(4), "cdef");
  EXPECT_EQ(queue.take(2), "gh");
  // A piece taken whole leaves as it came, without a copy.
  const std::string whole = queue.take(2 * 1024 * 1024);
  // The same buffer address shows the string was moved through the queue.
  EXPECT_EQ(whole.data(), buffer);
  EXPECT_TRUE(queue.empty());
  // Taking from an empty queue yields an empty string.
  EXPECT_EQ(queue.take(10), "");
}

}  // namespace
}  // namespace zorvane
