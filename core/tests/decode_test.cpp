/*
 * Exercises the decoder through small records made for the purpose, each tied to its JSON keys by
 * a describe overload. Nearly every input goes through two paths: from_json reads straight from
 * text, while from_value reads a value that json::parse has already built. Both must give the same
 * records and mostly the same messages, with the text path adding a line and column. The tables
 * spell out where the two differ, namely in repeated keys, surplus array elements and which of
 * several errors is met first.
 */
#include "core/decode.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace korv::decode {
namespace {

// A record with one field, for the singular "1 element" in the length message.
struct LayerIdArg {
  LayerId layer_id;
};
auto describe(Tag<LayerIdArg>) {
  // The key in the JSON and the member name are independent: layerId in the text fills layer_id
  // here.
  return strict_record("LayerIdArg", field("layerId", &LayerIdArg::layer_id));
}

struct Tiles {
  // The initialisers do not make a field optional. Neither field has a default in describe, so
  // leaving one out is refused as missing instead of reading as 0.
  std::uint32_t zoom_cutoff = 0;
  double grid_cell_size_deg = 0.0;
};
auto describe(Tag<Tiles>) {
  // The first argument is the name shown in messages, which need not be that of the C++ type:
  // errors for this record say TilesConfig.
  return strict_record("TilesConfig", field("zoom_cutoff", &Tiles::zoom_cutoff),
                       field("grid_cell_size_deg", &Tiles::grid_cell_size_deg));
}

// Three fields, because the unknown-field message changes its wording with the count: two names
// are joined by "or", three are listed after "one of".
struct Triple {
  std::uint32_t a = 0, b = 0, c = 0;
};
auto describe(Tag<Triple>) {
  return strict_record("Triple", field("a", &Triple::a), field("b", &Triple::b),
                       field("c", &Triple::c));
}

struct Named {
  std::string text;
};
auto describe(Tag<Named>) { return lenient_record("Named", field("text", &Named::text)); }

// Covers each way a field may be absent. A missing name is an error, a missing count becomes
// empty, and the last two take the defaults given in describe.
struct Lenient {
  std::string name;
  std::optional<std::uint32_t> count;
  double scale = 0.0;
  std::vector<std::string> tags;
};
auto describe(Tag<Lenient>) {
  // The third argument of field is the value for an absent key, and it wins over the member's
  // initialiser: a missing scale reads as 1.5, not 0.0. In array form only fields with such a
  // default may be left off the end. So ["n",null] is accepted, but ["n"] is refused although
  // count is optional.
  return lenient_record("Lenient", field("name", &Lenient::name), field("count", &Lenient::count),
                        field("scale", &Lenient::scale, 1.5),
                        field("tags", &Lenient::tags, std::vector<std::string>{"none"}));
}

enum class Shade : std::uint8_t { Light, Dark };
auto describe(Tag<Shade>) {
  // Names match by exact case, so "Dark" is refused even though the enumerator is spelled that
  // way.
  return enumeration<Shade>({{"light", Shade::Light}, {"dark", Shade::Dark}});
}

// Every plain type, each optional so that one key at a time can be tried.
struct Plain {
  std::optional<std::uint8_t> u8;
  std::optional<std::uint16_t> u16;
  std::optional<std::uint64_t> u64;
  // Refusals for this member say usize, where those for the 64-bit member above say u64.
  std::optional<Usize> usize;
  std::optional<std::int32_t> i32;
  std::optional<std::int64_t> i64;
  std::optional<float> f32;
  std::optional<double> f64;
  std::optional<bool> flag;
  std::optional<Shade> shade;
  std::optional<std::vector<std::uint16_t>> list;
  std::optional<Tiles> tiles;
  std::optional<std::array<double, 2>> point;
};
auto describe(Tag<Plain>) {
  using R = Plain;
  return lenient_record("Plain", field("u8", &R::u8), field("u16", &R::u16), field("u64", &R::u64),
                        field("usize", &R::usize), field("i32", &R::i32), field("i64", &R::i64),
                        field("f32", &R::f32), field("f64", &R::f64), field("flag", &R::flag),
                        field("shade", &R::shade), field("list", &R::list),
                        field("tiles", &R::tiles), field("point", &R::point));
}

struct Holder {
  std::string kind;
  // Takes any JSON as it stands, with no type to refuse it early, so depth is limited by the
  // reader alone.
  json::Value payload;
  std::vector<Tiles> tiles;
};
auto describe(Tag<Holder>) {
  return strict_record("Holder", field("kind", &Holder::kind), field("payload", &Holder::payload),
                       field("tiles", &Holder::tiles));
}

template <class T>
std::string value_failure(std::string_view text, Duplicates duplicates = Duplicates::Accept) {
  // Parsing comes first and can fail by itself. The prefix tells that stage apart from a decoding
  // error, for example when a trailing comma stops the input before any record is involved.
  auto parsed = json::parse(text);
  if (!parsed) return "parse failed: " + parsed.error().display();
  auto decoded = from_value<T>(*parsed, duplicates);
  // Success is returned as a word too, so one table can hold inputs that one path accepts and the
  // other refuses.
  return decoded ? "decoded" : decoded.error().display();
}

template <class T>
std::string text_failure(std::string_view text) {
  auto decoded = from_json<T>(text);
  return decoded ? "decoded" : decoded.error().display();
}

// Plain function pointers hide the record type, which lets rows for different records share one
// array.
struct FailureCase {
  // A call through this pointer has to pass the duplicates choice, since default arguments do not
  // carry over to function pointers.
  std::string (*from_value)(std::string_view, Duplicates);
  std::string (*from_text)(std::string_view);
  std::string text;
  std::string value_message;  // "decoded" when the value reads
  std::string text_display;
};

template <class T>
FailureCase failing(std::string text, std::string value_message, std::string text_display) {
  // Naming the record type once picks matching instances of both helpers, so a row cannot test two
  // different types by mistake.
  return {&value_failure<T>, &text_failure<T>, std::move(text), std::move(value_message),
          std::move(text_display)};
}

TEST(Decode, RefusesWithTheCommonMessages) {
  // Where the paths differ, the reason is what each one can see. Text is read in order, so
  // {"b":"x","a":"y"} fails at b, while the value path reports a. A third element in [14,0.001,3]
  // is trailing text at column 11 for one and a wrong length of 3 for the other. A repeated key is
  // refused from text, at the closing quote of its second use, but accepted from a value unless
  // the caller asks otherwise.
  const FailureCase cases[] = {
      failing<LayerIdArg>(
          "[]", "invalid length 0, expected struct LayerIdArg with 1 element",
          "invalid length 0, expected struct LayerIdArg with 1 element at line 1 column 2"),
      failing<Tiles>(R"({"zoom":1})",
                     "unknown field `zoom`, expected `zoom_cutoff` or `grid_cell_size_deg`",
                     "unknown field `zoom`, expected `zoom_cutoff` or `grid_cell_size_deg` at line "
                     "1 column 7"),
      failing<Triple>(R"({"a":1,"d":1})", "unknown field `d`, expected one of `a`, `b`, `c`",
                      "unknown field `d`, expected one of `a`, `b`, `c` at line 1 column 10"),
      failing<Tiles>("{}", "missing field `zoom_cutoff`",
                     "missing field `zoom_cutoff` at line 1 column 2"),
      failing<Tiles>(R"({"zoom_cutoff":1})", "missing field `grid_cell_size_deg`",
                     "missing field `grid_cell_size_deg` at line 1 column 17"),
      failing<Tiles>(R"({"zoom_cutoff":4.0})", "invalid type: floating point `4.0`, expected u32",
                     "invalid type: floating point `4.0`, expected u32 at line 1 column 18"),
      failing<Tiles>(R"({"zoom_cutoff":4294967296})",
                     "invalid value: integer `4294967296`, expected u32",
                     "invalid value: integer `4294967296`, expected u32 at line 1 column 25"),
      failing<Tiles>(R"({"zoom_cutoff":-1})", "invalid value: integer `-1`, expected u32",
                     "invalid value: integer `-1`, expected u32 at line 1 column 17"),
      failing<Named>(R"({"text":5})", "invalid type: integer `5`, expected a string",
                     "invalid type: integer `5`, expected a string at line 1 column 9"),
      failing<Tiles>(R"({"zoom_cutoff":"a\"b"})", R"(invalid type: string "a\"b", expected u32)",
                     R"(invalid type: string "a\"b", expected u32 at line 1 column 21)"),
      failing<Tiles>("null", "invalid type: null, expected struct TilesConfig",
                     "invalid type: null, expected struct TilesConfig at line 1 column 4"),
      failing<Tiles>("5", "invalid type: integer `5`, expected struct TilesConfig",
                     "invalid type: integer `5`, expected struct TilesConfig at line 1 column 1"),
      failing<Tiles>(R"({"grid_cell_size_deg":"1"})", R"(invalid type: string "1", expected f64)",
                     R"(invalid type: string "1", expected f64 at line 1 column 25)"),
      failing<Tiles>(
          "[14]", "invalid length 1, expected struct TilesConfig with 2 elements",
          "invalid length 1, expected struct TilesConfig with 2 elements at line 1 column 4"),
      // Text versus value.
      failing<Tiles>("[14,0.001,3]", "invalid length 3, expected fewer elements in array",
                     "trailing characters at line 1 column 11"),
      failing<Tiles>(R"({"zoom_cutoff":1,"zoom_cutoff":2,"grid_cell_size_deg":1})", "decoded",
                     "duplicate field `zoom_cutoff` at line 1 column 30"),
      failing<Triple>(R"({"b":"x","a":"y"})", R"(invalid type: string "y", expected u32)",
                      R"(invalid type: string "x", expected u32 at line 1 column 8)"),
      failing<Tiles>("[14,0.001,]", "parse failed: trailing comma at line 1 column 11",
                     "trailing comma at line 1 column 11"),
      failing<Tiles>(R"({"zoom_cutoff":1,"grid_cell_size_deg":1} x)",
                     "parse failed: trailing characters at line 1 column 42",
                     "trailing characters at line 1 column 42"),
      failing<Lenient>(R"({"zzz":1})", "missing field `name`",
                       "missing field `name` at line 1 column 9"),
      failing<Lenient>(
          R"(["n"])", "invalid length 1, expected struct Lenient with 4 elements",
          "invalid length 1, expected struct Lenient with 4 elements at line 1 column 5"),
      failing<Lenient>(R"({"name":null})", "invalid type: null, expected a string",
                       "invalid type: null, expected a string at line 1 column 12"),
  };
  for (const auto& test : cases) {
    EXPECT_EQ(test.from_value(test.text, Duplicates::Accept), test.value_message) << test.text;
    EXPECT_EQ(test.from_text(test.text), test.text_display) << test.text;
  }
}

TEST(Decode, PlainTypesTakeOnlyTheirOwnValues) {
  // Most integer cases sit one step outside the range, such as 256 for u8 or 2147483648 for i32.
  // Out of range is an invalid value; a wrong kind, including a fraction or an exponent where an
  // integer is due, is an invalid type. An optional member reports the errors of the type it
  // holds.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"u8":256})", "invalid value: integer `256`, expected u8"},
      {R"({"u16":[1]})", "invalid type: sequence, expected u16"},
      {R"({"u64":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"usize":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"i32":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"i64":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"f32":"x"})", R"(invalid type: string "x", expected f32)"},
      {R"({"f64":{}})", "invalid type: map, expected f64"},
      {R"({"flag":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"list":{"a":1}})", "invalid type: map, expected a sequence"},
      {R"({"list":[1,70000]})", "invalid value: integer `70000`, expected u16"},
      {R"({"shade":"Dark"})", "unknown variant `Dark`, expected `light` or `dark`"},
      {R"({"tiles":true})", "invalid type: boolean `true`, expected struct TilesConfig"},
      {R"({"tiles":{"zoom_cutoff":1e20}})",
       "invalid type: floating point `100000000000000000000.0`, expected u32"},
      {R"({"point":[1]})", "invalid length 1, expected an array of length 2"},
      {R"({"point":[]})", "invalid length 0, expected an array of length 2"},
      {R"({"point":[1,"2"]})", R"(invalid type: string "2", expected f64)"},
      {R"({"point":{"x":1,"y":2}})", "invalid type: map, expected a sequence"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(value_failure<Plain>(text), message) << text;
    // The text path appends its position, so only the part as long as the expected message is
    // compared.
    EXPECT_EQ(text_failure<Plain>(text).substr(0, message.size()), message) << text;
  }

  // More elements than a fixed array takes: each source says it its own way.
  EXPECT_EQ(value_failure<Plain>(R"({"point":[1,2,3]})"),
            "invalid length 3, expected fewer elements in array");
  // The third element stands at column 15, where a closing bracket was due.
  EXPECT_EQ(text_failure<Plain>(R"({"point":[1,2,3]})"), "trailing characters at line 1 column 15");

  // Holds the limits themselves, which must be accepted: the largest u8, u16 and u64 and the
  // smallest i32 and i64. It also gives an integer for f64 and an array for the nested record.
  const std::string good =
      R"({"u8":255,"u16":65535,"u64":18446744073709551615,"usize":3,"i32":-2147483648,)"
      R"("i64":-9223372036854775808,"f32":0.5,"f64":7,"flag":false,"shade":"dark",)"
      R"("list":[1,2],"tiles":[3,0.25],"point":[-1.5,2]})";
  // Both results go through the same checks, so a value that only one path reads correctly fails
  // here.
  for (auto decoded : {from_json<Plain>(good), from_value<Plain>(*json::parse(good))}) {
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(decoded->u8, 255);
    EXPECT_EQ(decoded->u64, 18446744073709551615u);
    EXPECT_EQ(decoded->i32, INT32_MIN);
    EXPECT_EQ(decoded->i64, INT64_MIN);
    EXPECT_EQ(decoded->f64, 7.0);
    EXPECT_EQ(decoded->shade, Shade::Dark);
    EXPECT_EQ(decoded->list, (std::vector<std::uint16_t>{1, 2}));
    // An ASSERT, because the next line reaches into the optional.
    ASSERT_TRUE(decoded->tiles.has_value());
    EXPECT_EQ(decoded->tiles->grid_cell_size_deg, 0.25);
    EXPECT_EQ(decoded->point, (std::array<double, 2>{-1.5, 2.0}));
    // The 2 was read as a double and is written as 2.0, so the integer form of the input is not
    // kept.
    EXPECT_EQ(to_json(*decoded->point), "[-1.5,2.0]");
  }
}

TEST(Decode, LenientRecordSkipsUnknownKeysAndFillsAbsentFields) {
  // Three inputs with one expected result: an unknown key with nested content to skip and a null
  // count, an array that stops before the defaulted fields, and an object with the required key
  // alone.
  const char* texts[] = {
      R"({"zzz":[1,{"q":[]}],"name":"n","count":null})",
      R"(["n",null])",
      R"({"name":"n"})",
  };
  for (const char* text : texts) {
    for (auto decoded : {from_json<Lenient>(text), from_value<Lenient>(*json::parse(text))}) {
      ASSERT_TRUE(decoded.has_value()) << text << ": " << decoded.error().display();
      EXPECT_EQ(decoded->name, "n");
      EXPECT_FALSE(decoded->count.has_value());
      EXPECT_EQ(decoded->scale, 1.5);
      EXPECT_EQ(decoded->tags, std::vector<std::string>{"none"});
    }
  }
  // With all four elements present, each goes to the field at its position in describe, and no
  // default is used.
  auto full = from_json<Lenient>(R"(["n",3,2.0,["a","b"]])");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->count, 3u);
  EXPECT_EQ(full->tags, (std::vector<std::string>{"a", "b"}));
}

TEST(Decode, RepeatedMembersOfAValueAreRefusedOnRequest) {
  const std::string text = R"({"zoom_cutoff":1,"zoom_cutoff":2,"grid_cell_size_deg":1})";
  // Without a second argument repeats are accepted and the last one wins, so zoom_cutoff is 2.
  // Refusing them afterwards is possible only because the parsed value still holds both members.
  auto accepted = from_value<Tiles>(*json::parse(text));
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->zoom_cutoff, 2u);
  EXPECT_EQ(value_failure<Tiles>(text, Duplicates::Refuse), "duplicate field `zoom_cutoff`");
}

// An argument lookup has three outcomes that callers must keep apart: a value, nothing under that
// key, and a value that does not decode.
TEST(Decode, ArgumentOfACommand) {
  auto arguments = json::parse(
      R"({"layerId":7,"tiles":{"zoom_cutoff":1,"zoom_cutoff":2,"grid_cell_size_deg":1},"name":5})");
  ASSERT_TRUE(arguments.has_value());

  // The result is an expected around an optional. The first check rules out an error, and the
  // comparison then fails for an empty optional as well as for a wrong id.
  auto id = argument<LayerId>(*arguments, "layerId");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, LayerId{7});

  auto absent = argument<LayerId>(*arguments, "other");
  ASSERT_TRUE(absent.has_value());
  // A missing key counts as success with an empty optional; whether that is acceptable is left to
  // the caller.
  EXPECT_FALSE(absent->has_value());

  // Arguments refuse repeated members even inside a nested object, unlike from_value with its
  // default setting.
  auto repeated = argument<Tiles>(*arguments, "tiles");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().display(), "duplicate field `zoom_cutoff`");

  auto wrong = argument<std::string>(*arguments, "name");
  ASSERT_FALSE(wrong.has_value());
  // There is no line or column, as the text is gone once the arguments are parsed.
  EXPECT_EQ(wrong.error().display(), "invalid type: integer `5`, expected a string");
}

TEST(Decode, FreeValuesAndNestedListsRoundTrip) {
  const std::string text =
      R"({"tiles":[{"zoom_cutoff":3,"grid_cell_size_deg":0.5},[4,1e16]],"kind":"k",)"
      R"("payload":{"b":[1,-2,{"c":null}],"a":"x"}})";
  auto from_text = from_json<Holder>(text);
  ASSERT_TRUE(from_text.has_value()) << from_text.error().display();
  auto from_parsed = from_value<Holder>(*json::parse(text));
  ASSERT_TRUE(from_parsed.has_value());
  // The output is in one standard form whatever the input looked like. Record fields follow
  // describe, so kind moves to the front, and the keys of the free value come out sorted, a before
  // b. The array [4,1e16] becomes an object, and its number is written as 1e+16.
  const std::string expected =
      R"({"kind":"k","payload":{"a":"x","b":[1,-2,{"c":null}]},)"
      R"("tiles":[{"zoom_cutoff":3,"grid_cell_size_deg":0.5},{"zoom_cutoff":4,"grid_cell_size_deg":1e+16}]})";
  EXPECT_EQ(to_json(*from_text), expected);
  EXPECT_EQ(to_json(*from_parsed), expected);
  // Writing does not apply or omit defaults: an empty count is written as null and an empty tag
  // list as [], not as the "none" that an absent key would read as.
  EXPECT_EQ(to_json(Lenient{"n", std::nullopt, 2.0, {}}),
            R"({"name":"n","count":null,"scale":2.0,"tags":[]})");
}

TEST(Decode, FreeValueFromTextHonoursTheNestingLimit) {
  // The brackets are balanced, so depth is the only thing wrong with this text. They sit in the
  // free payload because a typed field would refuse the first bracket before any depth is reached.
  const std::string text =
      R"({"kind":"k","tiles":[],"payload":)" + std::string(200, '[') + std::string(200, ']') + "}";
  auto decoded = from_json<Holder>(text);
  ASSERT_FALSE(decoded.has_value());
  // Compares the message without its position, so the test does not depend on the exact depth at
  // which reading stops.
  EXPECT_EQ(decoded.error().message, "recursion limit exceeded");
}

}  // namespace
}  // namespace korv::decode
