/*
 * Checks the JSON toolkit through its public functions: the exact text `write` gives, the input
 * `parse` turns away, and how the typed readers treat missing, null, mistyped and out-of-range
 * values. Where a failure is checked by `DecodeError::code()`, different kinds can share one
 * number, so those tests tell groups of kinds apart rather than single kinds. The tests share no
 * state and can run in any order.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

using tessel::json::DecodeError;
using tessel::json::Json;
namespace tj = tessel::json;

TEST(JsonWrite, NumbersSlashesAndUnicode) {
  struct Case { Json value; std::string text; };
  // Whole doubles below 2^53 take the writer's integer branch, so 3.0 gives "3". 2^53 itself goes
  // to std::to_chars as a double, which still picks plain digits because they are shorter than the
  // exponent form; for 1e21 the exponent form wins.
  const Case cases[] = {
      {Json(3.0), "3"},
      {Json(-0.5), "-0.5"},
      {Json(0.1), "0.1"},
      {Json(1e300), "1e+300"},
      {Json(std::int64_t{42}), "42"},
      {Json("a/b"), "\"a/b\""},
      {Json("照片"), "\"照片\""},
      {Json{{"k", Json::array({1.0, 2.5})}}, "{\"k\":[1,2.5]}"},
      // Shortest round-trip forms (std::to_chars), where a Grisu writer may add a digit.
      {Json(0.3963132530120482), "0.3963132530120482"},
      {Json(5e-324), "5e-324"},
      {Json(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Json(123456789012.5), "123456789012.5"},
      {Json(9007199254740992.0), "9007199254740992"},
      {Json(1e21), "1e+21"},
      {Json(-1.5e-7), "-1.5e-07"},
      {Json("tab\tquote\"back\\"), "\"tab\\tquote\\\"back\\\\\""},
      {Json(std::string("\x01")), "\"\\u0001\""},
  };
  for (const auto& c : cases) EXPECT_EQ(tj::write(c.value), c.text);
}

TEST(JsonWrite, OrderedObjectsKeepTheirKeyOrderSortedOnesSortTheirs) {
  tj::OrderedJson ordered = tj::OrderedJson::object();
  ordered["z"] = 1;
  ordered["a"] = tj::OrderedJson{{"y", 0.5}, {"b", true}};
  EXPECT_EQ(tj::write(ordered), R"({"z":1,"a":{"y":0.5,"b":true}})");
  // Converting to `Json` rebuilds every level with sorted keys, so the nested object changes order
  // too: "b" now precedes "y".
  EXPECT_EQ(tj::write(Json(ordered)), R"({"a":{"b":true,"y":0.5},"z":1})");
}

TEST(JsonWrite, UnencodableValuesFailWithCode4866) {
  // NaN and infinity are refused by the number writer, the byte string by nlohmann's strict dump,
  // since 0xff cannot occur in UTF-8.
  for (const Json& bad : {Json(std::nan("")), Json{{"x", INFINITY}}, Json(std::string("\xff\xfe"))}) {
    try {
      tj::write(bad);
      FAIL() << "wrote an unencodable value";
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.code(), 4866);
    }
  }
}

TEST(JsonParse, MalformedAndHostileTextIsDataCorrupted) {
  // The depth scan gives up at bracket 257, so the parser never sees this text.
  const std::string deep(100000, '[');
  for (const std::string& text : {std::string("{"), std::string("\xff"), std::string("[1,]"),
                                  deep, std::string("\"\xc3\x28\"")}) {
    try {
      tj::parse(text);
      FAIL() << "parsed " << text.substr(0, 20);
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.code(), 4864);
    }
  }
  EXPECT_NO_THROW(tj::parse(std::string(tj::kMaxDepth, '[') + std::string(tj::kMaxDepth, ']')));
}

TEST(JsonRead, StrictReadersReportKindOfFailure) {
  const Json obj = tj::parse(R"({"s":"x","n":null,"i":3,"f":2.5,"big":1e30,"neg":-1,"o":{}})");
  EXPECT_EQ(tj::required<std::string>(obj, "s"), "x");
  EXPECT_EQ(tj::required<int>(obj, "i"), 3);
  EXPECT_EQ(tj::optional<int>(obj, "n"), std::nullopt);
  EXPECT_EQ(tj::optional<int>(obj, "absent"), std::nullopt);

  // Gives 0 when nothing is thrown, which no DecodeError code equals, so an unexpected success
  // shows up as a mismatch.
  auto codeOf = [](auto&& f) {
    try {
      f();
    } catch (const DecodeError& e) {
      return e.code();
    }
    return 0;
  };
  EXPECT_EQ(codeOf([&] { tj::required<int>(obj, "absent"); }), 4865);
  EXPECT_EQ(codeOf([&] { tj::required<int>(obj, "n"); }), 4865);
  EXPECT_EQ(codeOf([&] { tj::required<int>(obj, "s"); }), 4864);
  EXPECT_EQ(codeOf([&] { tj::required<int>(obj, "f"); }), 4864);
  EXPECT_EQ(codeOf([&] { tj::required<int>(obj, "big"); }), 4864);
  EXPECT_EQ(codeOf([&] { tj::required<unsigned>(obj, "neg"); }), 4864);
  // An array fails the object check before any key is looked up, hence 4864 and not the 4865 of a
  // missing key.
  EXPECT_EQ(codeOf([&] { tj::required<int>(Json::array(), "i"); }), 4864);
  EXPECT_EQ(codeOf([&] { tj::optional<std::string>(obj, "i"); }), 4864);
}

TEST(JsonRead, IntegersAcceptWholeNumbersInRangeOnly) {
  EXPECT_EQ(tj::as<int>(Json(7.0), "x"), 7);
  EXPECT_EQ(tj::as<std::int64_t>(Json(9007199254740992.0), "x"), 9007199254740992LL);
  // 2^63 is about 9.22e18, so 9.3e18 is whole but too large.
  EXPECT_THROW(tj::as<std::int64_t>(Json(9.3e18), "x"), DecodeError);
  EXPECT_THROW(tj::as<int>(Json(std::int64_t{1} << 40), "x"), DecodeError);
  EXPECT_THROW(tj::as<std::int64_t>(Json(std::numeric_limits<std::uint64_t>::max()), "x"), DecodeError);
  EXPECT_THROW(tj::as<int>(Json(true), "x"), DecodeError);
}

TEST(JsonRead, LenientReaderDefaultsMissingAndNullButRejectsWrongTypes) {
  const Json obj = tj::parse(R"({"a":null,"b":"text"})");
  EXPECT_EQ(tj::lenient<int>(obj, "a", 5), 5);
  EXPECT_EQ(tj::lenient<int>(obj, "missing", 6), 6);
  EXPECT_THROW(tj::lenient<int>(obj, "b", 1), DecodeError);
}
