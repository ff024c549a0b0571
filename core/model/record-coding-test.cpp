/*
 * Pins the text forms that records use for identifiers, times and binary data, and the numeric
 * codes their reading failures carry. The parsers are tried from both sides: good text must
 * survive a write and a read, and near-miss text must give an empty optional, not an exception.
 * The last test works one layer up, where bad values reached through JSON turn into a DecodeError.
 */
#include "core/model/record-coding.h"

#include <gtest/gtest.h>

#include <set>

#include "core/model/uuid.h"

namespace tessel::core {
namespace {

using tessel::json::DecodeError;

TEST(Uuid, ParsesEitherCaseAndWritesUpperCase) {
  auto id = Uuid::parse("636c6970-2d31-5000-8000-00000000abCD");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->text(), "636C6970-2D31-5000-8000-00000000ABCD");
  EXPECT_EQ(Uuid::parse(id->text()), id);
  EXPECT_EQ(id->bytes()[0], 0x63);
  EXPECT_EQ(id->bytes()[15], 0xCD);
}

TEST(Uuid, RefusesAnythingButTheHyphenatedForm) {
  for (const char* text : {"", "636c69702d315000800000000000abcd", "{636c6970-2d31-5000-8000-00000000abcd}",
                           "636c6970-2d31-5000-8000-00000000abc", "636c6970-2d31-5000-8000-00000000abcde",
                           "636c6970 2d31-5000-8000-00000000abcd", "636c697g-2d31-5000-8000-00000000abcd",
                           " 636c6970-2d31-5000-8000-00000000abc"}) {
    EXPECT_FALSE(Uuid::parse(text)) << text;
  }
}

TEST(Uuid, RandomIdentifiersAreVersionFourAndDistinct) {
  std::set<Uuid> seen;
  for (int i = 0; i < 64; ++i) {
    Uuid id = Uuid::random();
    // The version is the high nibble of byte 6. The variant is the top two bits of byte 8, so the
    // mask 0xC0 lets the fourth group start with 8, 9, A or B.
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Timestamp, WritesUtcTextThatReadsBackExactly) {
  using namespace std::chrono;
  struct Case {
    Timestamp time;
    const char* text;
  };
  // 250 ms is written as .25 because trailing zeros are cut, while 1 ns needs nine digits. The
  // 1969 case has a negative count, so it fails if the day is found by rounding toward zero.
  const Case cases[] = {
      {Timestamp(), "1970-01-01T00:00:00Z"},
      {Timestamp(sys_days(year(2026) / 3 / 1)) + hours(12) + milliseconds(250), "2026-03-01T12:00:00.25Z"},
      {Timestamp(sys_days(year(2024) / 2 / 29)) + nanoseconds(1), "2024-02-29T00:00:00.000000001Z"},
      {Timestamp(sys_days(year(1969) / 12 / 31)) + hours(23) + minutes(59) + seconds(59),
       "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(coding::timestampText(c.time), c.text);
    EXPECT_EQ(coding::parseTimestamp(c.text), c.time) << c.text;
  }
  Timestamp now = system_clock::now();
  EXPECT_EQ(coding::parseTimestamp(coding::timestampText(now)), now);
}

TEST(Timestamp, ReadsOffsetsAsTheSameInstant) {
  // 14:30 less 2:30 is 12:00. The next pair adds an hour and crosses the end of February.
  EXPECT_EQ(coding::parseTimestamp("2026-03-01T14:30:00+02:30"), coding::parseTimestamp("2026-03-01T12:00:00Z"));
  EXPECT_EQ(coding::parseTimestamp("2026-02-28T23:00:00-01:00"), coding::parseTimestamp("2026-03-01T00:00:00Z"));
}

TEST(Timestamp, RefusesMalformedAndUnrepresentableDates) {
  // The years 9999 and 1600 form valid calendar dates; they are refused because a 64-bit
  // nanosecond count cannot reach them.
  for (const char* text : {"", "2026-03-01", "2026-03-01T12:00:00", "2026-02-30T00:00:00Z", "2026-13-01T00:00:00Z",
                           "2026-03-01T24:00:00Z", "2026-03-01T12:60:00Z", "2026-03-01T12:00:60Z",
                           "2026-03-01T12:00:00.Z", "2026-03-01T12:00:00.1234567890Z", "2026-03-01T12:00:00Zjunk",
                           "2026-03-01T12:00:00+2:00", "2026-03-01T12:00:00+02:0", "9999-12-31T23:59:59Z",
                           "1600-01-01T00:00:00Z", "+026-03-01T12:00:00Z", "2026-03-01t12:00:00Z"}) {
    EXPECT_FALSE(coding::parseTimestamp(text)) << text;
  }
}

TEST(Base64, RoundTripsEveryTailLength) {
  Bytes data;
  // Lengths 0 to 7 meet each remainder modulo 3 at least twice.
  for (int n = 0; n < 8; ++n) {
    EXPECT_EQ(coding::base64Decode(coding::base64Encode(data)), data) << n;
    data.push_back(static_cast<std::uint8_t>(0xF0 + n));
  }
  EXPECT_EQ(coding::base64Encode({'M', 'a', 'n'}), "TWFu");
  EXPECT_EQ(coding::base64Encode({'M', 'a'}), "TWE=");
  EXPECT_EQ(coding::base64Encode({'M'}), "TQ==");
}

TEST(Base64, RefusesMalformedText) {
  // "TR==" and "TWF=" differ from valid text just in bits that the padding discards.
  for (const char* text : {"TWF", "TW=u", "T===", "TWFu\n", "TQ==TQ==", "TW-u", "TR==", "TWF="}) {
    EXPECT_FALSE(coding::base64Decode(text)) << text;
  }
}

TEST(RecordCoding, FailuresCarryTheirDecodeCodes) {
  Json object = {{"id", "nope"}, {"date", 5}, {"data", "***"}, {"list", "x"}};
  // Gives 0 when nothing is thrown, so a wrongly accepted value fails the comparison.
  auto codeOf = [](auto&& f) {
    try {
      f();
    } catch (const DecodeError& e) {
      return e.code();
    }
    return 0;
  };
  // A present but unusable value gives 4864, whether its type or its text is wrong; an absent or
  // null key gives 4865.
  EXPECT_EQ(codeOf([&] { coding::requiredUuid(object, "id"); }), 4864);
  EXPECT_EQ(codeOf([&] { coding::requiredUuid(object, "missing"); }), 4865);
  EXPECT_EQ(codeOf([&] { coding::requiredUuid(Json{{"id", nullptr}}, "id"); }), 4865);
  EXPECT_EQ(codeOf([&] { coding::timestampFrom(object["date"], "date"); }), 4864);
  EXPECT_EQ(codeOf([&] { coding::bytesFrom(object["data"], "data"); }), 4864);
  EXPECT_EQ(codeOf([&] { coding::lenientArray(object, "list", [](const Json&) { return 0; }); }), 4864);
  EXPECT_EQ(codeOf([&] { coding::present(Json::array(), "id"); }), 4864);
}

}  // namespace
}  // namespace tessel::core
