/*
 * Tests the wire helpers the device host and the relays share: percent-encoding, the URL of each
 * role, the register and register-ack messages, the carrying extension, the endpoint marks and the
 * reverse-stream messages. Most tests compare built text with exact expected text, which shows
 * that JSON is written compact with keys sorted. The round-trip test pairs each builder with the
 * parser of the other side, so a change to a message's form must change both in step.
 */
#include <gtest/gtest.h>

#include "wire/relay_protocol.hpp"

namespace zorvane::wire {
namespace {

// Only letters, digits, '-', '.' and '_' are kept, so even '~' is encoded; each byte of a
// multibyte UTF-8 character becomes its own uppercase %XX group, and an embedded NUL is encoded
// like any byte.
TEST(UrlEncode, KeepsUnreservedAndEncodesEverythingElse) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._", "AZaz09-._"},
      {"a b", "a%20b"},
      {"~", "%7E"},
      {"192.168.1.5:5555", "192.168.1.5%3A5555"},
      {"100%", "100%25"},
      {"+/&=?#", "%2B%2F%26%3D%3F%23"},
      {"\xC3\xA9", "%C3%A9"},                 // é: two bytes, two groups
      {"\xE4\xB8\xAD", "%E4%B8%AD"},         // 中
      {std::string("\0\x7f", 2), "%00%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_encode(c.in), c.out) << "input: " << c.in;
}

// Each URL is the base, "/?role=", the role, one identifying member and "&token="; only the values
// are encoded, and the port is printed in decimal as given, 0 and an empty token included.
TEST(RelayUrls, HaveTheirFixedFormsWithEncodedValues) {
  const std::string base = "wss://relay.test:9443";
  EXPECT_EQ(agent_url(base, "10.0.0.2:5555", "t k&n"),
            "wss://relay.test:9443/?role=agent&deviceId=10.0.0.2%3A5555&token=t%20k%26n");
  EXPECT_EQ(adb_agent_url(base, "emulator-5554", "tok"),
            "wss://relay.test:9443/?role=adb-agent&deviceId=emulator-5554&token=tok");
  EXPECT_EQ(adb_client_url(base, 22000, "tok"), "wss://relay.test:9443/?role=adb-client&port=22000&token=tok");
  EXPECT_EQ(adb_client_url(base, 0, ""), "wss://relay.test:9443/?role=adb-client&port=0&token=");
  EXPECT_EQ(adb_client_url(base, 65535, "~"), "wss://relay.test:9443/?role=adb-client&port=65535&token=%7E");
}

TEST(RegisterMessage, IsCompactSortedAndEscaped) {
  const struct {
    std::string serial, model, json;
  } cases[] = {
      {"R58M", "Pixel_7", R"({"deviceId":"R58M","model":"Pixel_7","type":"register"})"},
      {"10.0.0.2:5555", "ADB Device", R"({"deviceId":"10.0.0.2:5555","model":"ADB Device","type":"register"})"},
      {"s", "a\"b\\c", R"({"deviceId":"s","model":"a\"b\\c","type":"register"})"},
      {"s", "\b\f\n\r\t\x01\x1f", R"({"deviceId":"s","model":"\b\f\n\r\t\u0001\u001f","type":"register"})"},
      {"", "\xE4\xB8\xAD/", "{\"deviceId\":\"\",\"model\":\"\xE4\xB8\xAD/\",\"type\":\"register\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(register_message(c.serial, c.model), c.json);
}

// The port comes back as the remotePort value's compact JSON text, not as a number: a quoted port
// keeps its quotes, a missing one gives "null", an object gets sorted keys and no blanks. With a
// repeated key the last wins, so the ack counts only when the final type is exactly
// "register-ack"; blanks around the object are allowed, but trailing text, a non-object or bad
// JSON give nullopt.
TEST(RegisterAck, RecognisesOnlyStrictAcksAndReturnsThePortText) {
  const struct {
    std::string text;
    std::optional<std::string> port;
  } cases[] = {
      {R"({"type":"register-ack","remotePort":22000})", "22000"},
      {R"(  {"remotePort":"22000","type":"register-ack"} )", "\"22000\""},
      {R"({"type":"register-ack"})", "null"},
      {R"({"type":"register-ack","remotePort":null})", "null"},
      {R"({"type":"register-ack","remotePort":{"b":1, "a":[1, 2]}})", R"({"a":[1,2],"b":1})"},
      {R"({"type":"register-ack","remotePort":1,"remotePort":2})", "2"},
      {R"({"type":"x","type":"register-ack","remotePort":7})", "7"},
      {R"({"type":"register-ack","type":"x","remotePort":7})", std::nullopt},
      {R"({"type":"Register-Ack","remotePort":1})", std::nullopt},
      {R"({"type":"register-ack ","remotePort":1})", std::nullopt},
      {R"({"remotePort":1})", std::nullopt},
      {R"(["register-ack"])", std::nullopt},
      {R"("register-ack")", std::nullopt},
      {R"({"type":"register-ack","remotePort":1} x)", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(register_ack_port(c.text), c.port) << "text: " << c.text;
}

// The carrying extension starts only from a register-ack that has a
// "carry" object; anything a relay of the plain kind sends leaves it off.
TEST(AgentMessage, CarryingStartsOnlyFromAnAckThatAsksForIt) {
  using Kind = AgentMessage::Kind;
  // A carry object gives a ready count: 3 is kept, while 0, 9, a negative or a quoted value fall
  // back to CARRY_READY_DEFAULT; a carry that is not an object gives none. Only an exact lowercase
  // "carry-request" is carry_request, and carry-ready is other.
  const struct {
    std::string text;
    Kind kind;
    std::optional<std::size_t> ready;
  } cases[] = {
      {R"({"type":"register-ack","remotePort":22000})", Kind::register_ack, std::nullopt},
      {R"({"type":"register-ack","remotePort":22000,"carry":{"ready":3}})", Kind::register_ack, 3},
      {R"({"type":"register-ack","carry":{}})", Kind::register_ack, CARRY_READY_DEFAULT},
      {R"({"type":"register-ack","carry":{"ready":0}})", Kind::register_ack, CARRY_READY_DEFAULT},
      {R"({"type":"register-ack","carry":{"ready":9}})", Kind::register_ack, CARRY_READY_DEFAULT},
      {R"({"type":"register-ack","carry":{"ready":-1}})", Kind::register_ack, CARRY_READY_DEFAULT},
      {R"({"type":"register-ack","carry":{"ready":"2"}})", Kind::register_ack, CARRY_READY_DEFAULT},
      {R"({"type":"register-ack","carry":true})", Kind::register_ack, std::nullopt},
      {R"({"type":"register-ack","carry":[2]})", Kind::register_ack, std::nullopt},
      {R"({"type":"carry-request"})", Kind::carry_request, std::nullopt},
      {R"({"type":"Carry-Request"})", Kind::other, std::nullopt},
      {R"({"type":"carry-ready"})", Kind::other, std::nullopt},
      {"not json", Kind::other, std::nullopt},
  };
  for (const auto& c : cases) {
    const AgentMessage message = parse_agent_message(c.text);
    EXPECT_EQ(message.kind, c.kind) << c.text;
    EXPECT_EQ(message.carry_ready, c.ready) << c.text;
  }
  // The port goes to the log exactly as the plain acknowledgement's does.
  const std::string ack = R"({"type":"register-ack","remotePort":"22001","carry":{"ready":2}})";
  // remote_port must equal what register_ack_port gives for the same text, here the quoted form.
  EXPECT_EQ(parse_agent_message(ack).remote_port, *register_ack_port(ack));
  EXPECT_EQ(carry_ready_message(), R"({"type":"carry-ready"})");
}

// Each message as one side builds it, read by the other side's parser: the
// device host's registration by the relays, each relay's register-ack (the
// development relay's odd forms included) and carry-request by the device
// host, the device host's carry-ready by the relay.
TEST(RelayProtocol, WhatOneSideBuildsTheOtherReads) {
  const struct {
    std::string serial, model;
  } registrations[] = {{"emulator-5554", "Pixel 7"}, {"10.0.0.2:5555", "a\"b\\c\n"}, {"", ""}, {"\xE4\xB8\xAD", "\x01"}};
  // The relay's parser must give back the serial and model unchanged, escapes, control characters
  // and empty strings included.
  for (const auto& r : registrations) {
    const auto read = parse_register_message(register_message(r.serial, r.model));
    ASSERT_TRUE(read) << r.serial;
    EXPECT_EQ(read->device_id, r.serial);
    EXPECT_EQ(read->model, r.model);
  }
  // A message of another type gives nothing, while a register with a numeric deviceId is still
  // read, with device_id empty.
  EXPECT_FALSE(parse_register_message(carry_ready_message()));
  EXPECT_EQ(parse_register_message(R"({"type":"register","deviceId":7})")->device_id, std::nullopt);

  using Kind = AgentMessage::Kind;
  // The port text is placed as raw JSON: "22001" is written as a number, a quoted text stays a
  // string, none becomes null and reads back as "null", and object text is read back in compact
  // form.
  const struct {
    RegisterAck ack;
    std::string port;
    std::optional<std::size_t> ready;
  } acks[] = {
      {{"22001", 2}, "22001", 2},                   // zorvane-relay
      {{"30000", std::nullopt}, "30000", std::nullopt},  // the development relay
      {{std::nullopt, std::nullopt}, "null", std::nullopt},
      {{"\"22000\"", std::nullopt}, "\"22000\"", std::nullopt},
      {{"{\"a\": [1, 2]}", std::nullopt}, R"({"a":[1,2]})", std::nullopt},
      {{"22002", CARRY_READY_MOST}, "22002", CARRY_READY_MOST},
  };
  for (const auto& a : acks) {
    const std::string text = register_ack_message(a.ack);
    const AgentMessage read = parse_agent_message(text);
    EXPECT_EQ(read.kind, Kind::register_ack) << text;
    EXPECT_EQ(read.remote_port, a.port) << text;
    EXPECT_EQ(read.carry_ready, a.ready) << text;
    EXPECT_EQ(register_ack_port(text), a.port) << text;
    // No register-ack may pass as a carry-ready.
    EXPECT_FALSE(is_carry_ready(text)) << text;
  }

  // is_carry_ready accepts only an object whose type is exactly "carry-ready"; wrong case, an
  // array, a non-string type, empty text or broken JSON are refused.
  EXPECT_EQ(parse_agent_message(carry_request_message()).kind, Kind::carry_request);
  EXPECT_FALSE(is_carry_ready(carry_request_message()));
  EXPECT_TRUE(is_carry_ready(carry_ready_message()));
  EXPECT_EQ(parse_agent_message(carry_ready_message()).kind, Kind::other);
  for (const char* text : {R"({"type":"Carry-Ready"})", R"(["carry-ready"])", R"({"type":["carry-ready"]})", "", "{"})
    EXPECT_FALSE(is_carry_ready(text)) << text;
}

// Both carry-endpoint and carry-from name a client id of exactly 32 lowercase hex digits, each
// parser accepts only its own type, and the bad list refuses a missing, empty, uppercase, 31- or
// 33-digit, non-hex or numeric id.
TEST(EndpointMark, NamesAClientIdAndNothingElse) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(carry_endpoint_message(id), R"({"client":"0123456789abcdef0123456789abcdef","type":"carry-endpoint"})");
  EXPECT_EQ(parse_carry_endpoint(carry_endpoint_message(id)), id);
  EXPECT_EQ(parse_carry_from(carry_from_message(id)), id);
  // Each side reads only its own message.
  EXPECT_FALSE(parse_carry_from(carry_endpoint_message(id)));
  EXPECT_FALSE(parse_carry_endpoint(carry_from_message(id)));
  EXPECT_FALSE(is_carry_ready(carry_from_message(id)));
  const char* const bad[] = {
      R"({"type":"carry-endpoint"})",
      R"({"type":"carry-endpoint","client":""})",
      R"({"type":"carry-endpoint","client":"0123456789ABCDEF0123456789ABCDEF"})",
      R"({"type":"carry-endpoint","client":"0123456789abcdef0123456789abcde"})",
      R"({"type":"carry-endpoint","client":"0123456789abcdef0123456789abcdef0"})",
      R"({"type":"carry-endpoint","client":"0123456789abcdef0123456789abcdeg"})",
      R"({"type":"carry-endpoint","client":12})",
      R"(["carry-endpoint"])",
      "",
      "{",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_carry_endpoint(text)) << text;
}

TEST(ReverseStreams, ReadyAndOpenNameTheClientAndAHostSide) {
  const std::string id = "00112233445566778899aabbccddeeff";
  // reverse-ready is read only by its own parser, not taken from a carry-endpoint with the same
  // id.
  EXPECT_EQ(parse_reverse_ready(reverse_ready_message(id)), id);
  EXPECT_FALSE(parse_reverse_ready(carry_endpoint_message(id)));
  const ReverseOpen open{id, "tcp:8081"};
  EXPECT_EQ(reverse_open_message(open), R"({"client":"00112233445566778899aabbccddeeff","hostSide":"tcp:8081","type":"reverse-open"})");
  EXPECT_EQ(parse_reverse_open(reverse_open_message(open)), open);
  EXPECT_FALSE(parse_carry_from(reverse_open_message(open)));
  // head writes type before hostSide, out of sorted order, so the parser must accept any key
  // order.
  const std::string head = R"({"client":")" + id + R"(","type":"reverse-open","hostSide":)";
  // hostSide is refused when empty, holding ';', a blank, a line feed or an escaped NUL, not a
  // string, or 257 characters long; "localabstract:metro" below shows it is not limited to tcp
  // sides.
  for (const std::string& side : {std::string(R"("")"), std::string(R"("tcp:1;tcp:2")"), std::string(R"("tcp:1 x")"),
                                   std::string(R"("a\nb")"), std::string(R"("a\u0000b")"), std::string("8081"),
                                   "\"" + std::string(257, 'a') + "\""})
    EXPECT_FALSE(parse_reverse_open(head + side + "}")) << side;
  // A reverse-open without a client is refused even with a sound hostSide.
  EXPECT_FALSE(parse_reverse_open(R"({"type":"reverse-open","hostSide":"tcp:1"})"));
  EXPECT_TRUE(parse_reverse_open(head + R"("localabstract:metro"})"));
}

}  // namespace
}  // namespace zorvane::wire
