/*
 * Checks JsonValue from the outside with GoogleTest: how values are built, copied, looked up and
 * compared, which text they are written as, and what the parser takes or turns into null. Small
 * helpers prepare values with known fields, deeply nested text or exactly sized buffers, and most
 * tests then walk a table of inputs with the expected answer beside each. Parser results are
 * mostly compared as compact text, so those checks lean on the writer, whose own forms are spelled
 * out literally. The random tests use fixed seeds. The locale test changes a process-wide setting
 * and relies on a scope object to put it back.
 */
#include "basic/utils/JsonValue.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace zomirel {
namespace json_value_test {

using Members = JsonValue::Members;
using Elements = JsonValue::Elements;

// Writes with ValueToString and not ToString, so a rejected text shows up as "null"; ToString
// would give an empty string for it.
std::string Reparsed(std::string_view text) { return JsonValue::Parse(text).ValueToString(); }

// Every field of a value, for comparing whole values field by field.
struct Fields {
  // The tables fill this struct by position, so the order of the fields is part of each row: type,
  // int, float, double, unsigned, text, member count, element count, bool.
  uint32_t type;
  int32_t i;
  float f;
  double d;
  uint64_t u;
  std::string s;
  // Containers are compared by their counts alone. Tests that must tell a source's container from
  // a target's therefore give the two different sizes.
  size_t members;
  size_t elements;
  bool b;
};

// Must list the values in the order the struct declares them, as nothing but position ties the two
// together.
Fields FieldsOf(const JsonValue& v) {
  return {v.type, v.int_value, v.float_value, v.double_value, v.uint64_value, v.string_value,
          v.members.size(), v.elements.size(), v.bool_value};
}

// Uses EXPECT and not ASSERT, so one run reports every field that differs; the trace adds the
// label of the case to each failure.
void ExpectFields(const JsonValue& v, const Fields& want, const std::string& label) {
  SCOPED_TRACE(label);
  EXPECT_EQ(v.type, want.type);
  EXPECT_EQ(v.int_value, want.i);
  EXPECT_EQ(v.float_value, want.f);
  EXPECT_EQ(v.double_value, want.d);
  EXPECT_EQ(v.uint64_value, want.u);
  EXPECT_EQ(v.string_value, want.s);
  EXPECT_EQ(v.members.size(), want.members);
  EXPECT_EQ(v.elements.size(), want.elements);
  EXPECT_EQ(v.bool_value, want.b);
}

// A number constructor fills the other number fields by conversion, while bool, text and container
// constructors leave them at zero. Negative integers wrap into the unsigned field: -5 becomes 2^64
// - 5, which is kMax - 4.
TEST(JsonValueModelTest, ConstructorsFillEveryNumberField) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* label;
    JsonValue value;
    Fields want;
  };
  // Doubles are cut toward zero, so -2.7 gives -2 and, unsigned, 2^64 - 2; 1e300 is beyond the
  // integer ranges and stops at their maximum. An unsigned value keeps only its low 32 bits in the
  // int field: 5000000000 - 4294967296 = 705032704, and the largest one reads as -1.
  const Case cases[] = {
      {"null", JsonValue(), {0, 0, 0, 0, 0, "", 0, 0, false}},
      {"int -5", JsonValue(-5), {2, -5, -5.0f, -5.0, kMax - 4, "", 0, 0, false}},
      {"double -2.7", JsonValue(-2.7), {4, -2, -2.7f, -2.7, kMax - 1, "", 0, 0, false}},
      {"double 1e300 saturates", JsonValue(1e300),
       {4, std::numeric_limits<int32_t>::max(), std::numeric_limits<float>::infinity(), 1e300, kMax, "", 0, 0,
        false}},
      {"unsigned 5000000000", JsonValue(uint64_t{5000000000}),
       {8, 705032704, 5e9f, 5e9, 5000000000, "", 0, 0, false}},
      {"unsigned max", JsonValue(kMax), {8, -1, 1.8446744e19f, 18446744073709551615.0, kMax, "", 0, 0, false}},
      {"bool", JsonValue(true), {7, 0, 0, 0, 0, "", 0, 0, true}},
      {"text", JsonValue("x"), {1, 0, 0, 0, 0, "x", 0, 0, false}},
      {"null text pointer", JsonValue(static_cast<const char*>(nullptr)), {1, 0, 0, 0, 0, "", 0, 0, false}},
      {"members", JsonValue(Members{{"a", JsonValue(1)}}), {5, 0, 0, 0, 0, "", 1, 0, false}},
      {"elements", JsonValue(Elements{JsonValue(1), JsonValue(2)}), {6, 0, 0, 0, 0, "", 0, 2, false}},
  };
  for (const Case& c : cases) ExpectFields(c.value, c.want, c.label);

  // NaN stands outside the table because it is unequal to itself, so comparing double_value would
  // fail even for a right result. Converting NaN to an integer is undefined in C++, so the
  // constructor has to choose the zero itself.
  JsonValue nan(std::nan(""));
  EXPECT_EQ(nan.int_value, 0);
  EXPECT_EQ(nan.uint64_value, 0u);
}

// A value of `type` whose every field holds something, so a copy shows which
// fields it took.
JsonValue Loaded(uint32_t type) {
  JsonValue v;
  // The type is set by hand and the fields get unrelated numbers. A constructor would derive them
  // from one another, and 7, 7.0 and 7 would not show which field a copy was made from.
  v.type = type;
  v.int_value = 7;
  v.float_value = 2.5f;
  v.double_value = 3.75;
  v.uint64_value = 9;
  v.string_value = "s";
  v.members["m"] = JsonValue(1);
  v.elements.push_back(JsonValue(1));
  v.bool_value = true;
  return v;
}

// The target of an assignment, holding other things in every field.
JsonValue Target() {
  JsonValue v;
  v.type = JsonValue::kNull;
  v.int_value = 100;
  v.float_value = 200.0f;
  v.double_value = 300.0;
  v.uint64_value = 400;
  v.string_value = "old";
  // Two members and three elements, against one of each in Loaded, so the counts alone show
  // whether a container was replaced or kept.
  v.members["o1"] = JsonValue(1);
  v.members["o2"] = JsonValue(2);
  v.elements = {JsonValue(1), JsonValue(2), JsonValue(3)};
  v.bool_value = false;
  return v;
}

// Runs each type through copy construction, copy assignment, move assignment and move
// construction. The first three take just the content the type names; move construction alone
// carries the other fields along.
TEST(JsonValueModelTest, CopiesTakeTheTypeAndOnlyTheContentItNames) {
  struct Case {
    uint32_t type;
    Fields constructed;  // new copy: unlisted fields empty
    Fields assigned;     // assigned-to value: unlisted fields kept
  };
  // Number types carry more than one field. Copying an int of 7 sets float and double to 7 too,
  // not to the source's 2.5 and 3.75, and leaves the unsigned field alone. A float gives 2 as the
  // int but brings the source's own double, 3.75. A double gives int 3 and float 3.75.
  const Case cases[] = {
      {0, {0, 0, 0, 0, 0, "", 0, 0, false}, {0, 100, 200, 300, 400, "old", 2, 3, false}},
      {1, {1, 0, 0, 0, 0, "s", 0, 0, false}, {1, 100, 200, 300, 400, "s", 2, 3, false}},
      {2, {2, 7, 7, 7, 0, "", 0, 0, false}, {2, 7, 7, 7, 400, "old", 2, 3, false}},
      {3, {3, 2, 2.5f, 3.75, 0, "", 0, 0, false}, {3, 2, 2.5f, 3.75, 400, "old", 2, 3, false}},
      {4, {4, 3, 3.75f, 3.75, 0, "", 0, 0, false}, {4, 3, 3.75f, 3.75, 400, "old", 2, 3, false}},
      {5, {5, 0, 0, 0, 0, "", 1, 0, false}, {5, 100, 200, 300, 400, "old", 1, 3, false}},
      {6, {6, 0, 0, 0, 0, "", 0, 1, false}, {6, 100, 200, 300, 400, "old", 2, 1, false}},
      {7, {7, 0, 0, 0, 0, "", 0, 0, true}, {7, 100, 200, 300, 400, "old", 2, 3, true}},
      {8, {8, 0, 0, 0, 9, "", 0, 0, false}, {8, 100, 200, 300, 9, "old", 2, 3, false}},
  };
  for (const Case& c : cases) {
    const std::string label = "type " + std::to_string(c.type);
    JsonValue source = Loaded(c.type);
    JsonValue copy(source);
    ExpectFields(copy, c.constructed, label + " copy-constructed");

    JsonValue assigned = Target();
    assigned = source;
    ExpectFields(assigned, c.assigned, label + " copy-assigned");

    JsonValue moved_into = Target();
    // The right side is a temporary, so this picks the move assignment, yet the expected fields
    // are those of the copy: fields the type does not name keep the target's old content.
    moved_into = Loaded(c.type);
    ExpectFields(moved_into, c.assigned, label + " move-assigned");

    // A move is not a copy: the value arrives whole.
    JsonValue moved(Loaded(c.type));
    // Initializing from a function's result builds the object in place without running a move, so
    // only this explicit std::move from a named value exercises the move constructor.
    JsonValue moved_ctor(std::move(moved));
    ExpectFields(moved_ctor, FieldsOf(Loaded(c.type)), label + " move-constructed");
  }
}

TEST(JsonValueModelTest, CopiesAreDeep) {
  JsonValue original = JsonValue::Parse(R"({"a":{"b":[1,2]}})");
  JsonValue copy = original;
  // Changes the copy two levels down, where a shallow copy would still share the array with the
  // original.
  copy["a"]["b"].elements.push_back(JsonValue(3));
  copy["a"]["c"] = JsonValue("new");
  EXPECT_EQ(original.ToString(), R"({"a":{"b":[1,2]}})");
  EXPECT_EQ(copy.ToString(), R"({"a":{"b":[1,2,3],"c":"new"}})");

  // GetMembers and GetArray return containers by value, so adding to one and clearing the other
  // must leave the value they came from as it was.
  Members members = original.GetMembers();
  members["z"] = JsonValue(1);
  Elements elements = original["a"]["b"].GetArray();
  elements.clear();
  EXPECT_EQ(original.ToString(), R"({"a":{"b":[1,2]}})");
}

TEST(JsonValueModelTest, AssignmentFromItselfOrFromAPartOfItself) {
  JsonValue v = JsonValue::Parse(R"({"a":{"b":[1,[2]]},"c":"x"})");
  // Going through a reference makes a self-assignment that compilers do not warn about.
  JsonValue& alias = v;
  v = alias;
  EXPECT_EQ(v.ToString(), R"({"a":{"b":[1,[2]]},"c":"x"})");

  // The source dies with the old members; the assignment must not read it after.
  JsonValue wide = JsonValue::Parse(R"({"a":{"p":1,"q":"2","r":[3],"s":{"t":4}},"c":"x"})");
  // The right side is a reference into wide's own member map. It holds a number, a text, an array
  // and an object, so content read after its release would show in the text.
  wide = wide["a"];
  EXPECT_EQ(wide.ToString(), R"({"p":1,"q":"2","r":[3],"s":{"t":4}})");
  JsonValue long_list = JsonValue::Parse(R"([[1,2,3,4,5,"six"],7])");
  // The same hazard through the element vector: the source is an element of the vector that the
  // assignment replaces.
  long_list = long_list.elements[0];
  EXPECT_EQ(long_list.ToString(), R"([1,2,3,4,5,"six"])");
  // From here v shrinks step by step, each time replaced by a part of itself: the object under
  // "a", then its array, then the inner [2], and at last the number 2.
  v = v["a"];
  EXPECT_EQ(v.ToString(), R"({"b":[1,[2]]})");
  v = v["b"];
  EXPECT_EQ(v.ToString(), "[1,[2]]");
  v = v.elements[1];
  EXPECT_EQ(v.ToString(), "[2]");
  // Moving from a child is harder than copying, since the child is emptied and its parent's
  // storage goes in the same assignment. The result is an int, so it is read with ValueToString;
  // ToString would be empty.
  v = std::move(v.elements[0]);
  EXPECT_EQ(v.ValueToString(), "2");

  JsonValue list = JsonValue::Parse("[1,2]");
  // The argument is the list itself. The appended element has to be the list as it was before the
  // call, [1,2], and growing the vector may move the storage that the argument refers to.
  list.Append(list);
  EXPECT_EQ(list.ToString(), "[1,2,[1,2]]");
  // The argument lives in the vector being shifted. With [1,2,[1,2]] and an insert at 0, slot 2
  // holds the number 2 after the shift, so a reference read too late would insert the wrong
  // element.
  ASSERT_TRUE(list.Insert(0, list.elements[2]));
  EXPECT_EQ(list.ToString(), "[[1,2],1,2,[1,2]]");
}

TEST(JsonValueAccessTest, SizesAndBoundedElementAccess) {
  JsonValue object = JsonValue::Parse(R"({"a":1,"b":2})");
  JsonValue array = JsonValue::Parse("[1,2,3]");
  EXPECT_EQ(object.Size(), 2u);
  EXPECT_EQ(array.Size(), 3u);
  EXPECT_EQ(array.ArraySize(), 3u);
  EXPECT_EQ(JsonValue("x").Size(), 1u);
  EXPECT_EQ(JsonValue().Size(), 1u);
  EXPECT_EQ(JsonValue(Members{}).Size(), 0u);

  EXPECT_EQ(array.At(2).AsInt(), 3);
  // The cases are the first index past the end, one far beyond it, and the largest size_t, which
  // would wrap to 0 in a check written as index + 1.
  for (size_t index : {size_t{3}, size_t{1000}, static_cast<size_t>(-1)}) {
    // At returns a reference, so the null value it answers with must outlive the call.
    const JsonValue& missing = array.At(index);
    EXPECT_EQ(missing.type, JsonValue::kNull) << index;
    EXPECT_EQ(missing.ValueToString(), "null");
  }
  // At looks at elements only: an object with two members has Size 2 but nothing at index 0.
  EXPECT_EQ(object.At(0).type, JsonValue::kNull);
}

TEST(JsonValueAccessTest, MemberLookupCreatesOnlyWhenWritable) {
  JsonValue v;
  // The writable operator[] creates "b" as null and the assignment then fills it. The type of v
  // stays null, which is why ToString is still empty until the type is set by hand.
  v["b"] = 2;
  v[std::string("a")] = "x";
  EXPECT_EQ(v.type, JsonValue::kNull) << "filling members leaves the type alone";
  EXPECT_EQ(v.ToString(), "");
  v.type = JsonValue::kObject;
  EXPECT_EQ(v.ToString(), R"({"a":"x","b":2})");
  EXPECT_EQ(v.MapGetOrInsert("c").type, JsonValue::kNull);
  EXPECT_TRUE(v.HasMember("c"));

  // The const reference selects the read-only overloads; on v itself the same brackets would
  // create "zz" and the later checks would fail.
  const JsonValue& ro = v;
  EXPECT_EQ(ro["a"].AsString(), "x");
  EXPECT_EQ(ro["zz"].type, JsonValue::kNull);
  EXPECT_EQ(ro.MapGet("zz").type, JsonValue::kNull);
  // A null name pointer reads as a missing member. The cast is needed to pick the const char*
  // overload.
  EXPECT_EQ(ro[static_cast<const char*>(nullptr)].type, JsonValue::kNull);
  EXPECT_FALSE(v.HasMember("zz")) << "a read-only lookup must not create the member";
  // The three are "a", "b" and the "c" created by MapGetOrInsert; the failed lookups added none.
  EXPECT_EQ(v.members.size(), 3u);
}

// A value that never held members or elements still walks, searches and
// copies them as empty containers, through a writable value too.
TEST(JsonValueAccessTest, UnusedMembersAndElementsActAsEmptyContainers) {
  JsonValue v(7);
  int walked = 0;
  // v is writable, so these loops use the non-const begin and end of the box. Both give
  // value-initialized iterators, which compare equal, so the loops end at once.
  for (JsonValue& element : v.elements) walked += element.AsInt();
  for (auto& member : v.members) walked += member.second.AsInt();
  EXPECT_EQ(walked, 0);
  // On a box without a container, find and end must give equal iterators, or the usual "not found"
  // test would take a missing name for a hit.
  EXPECT_TRUE(v.members.find("a") == v.members.end());
  EXPECT_EQ(v.members.count("a"), 0u);
  EXPECT_TRUE(v.GetArray().empty());
  EXPECT_TRUE(v.GetMembers().empty());
  JsonValue copy(v);
  // The copy is still an int, and adding elements does not change that; without this line ToString
  // would be empty at the end of the test.
  copy.type = JsonValue::kArray;
  copy.elements.push_back(JsonValue(1));
  copy.elements.push_back(JsonValue(2));
  for (JsonValue& element : copy.elements) walked += element.AsInt();
  // walked was still 0 before this loop, so the 3 is the sum of the two new elements, 1 + 2.
  EXPECT_EQ(walked, 3);
  EXPECT_EQ(v.ArraySize(), 0u) << "the copy's elements are its own";
  copy.ClearElements();
  EXPECT_EQ(copy.ToString(), "[]");
}

TEST(JsonValueAccessTest, FindMissingMember) {
  JsonValue v = JsonValue::Parse(R"({"a":1,"b":null,"c":"x"})");
  EXPECT_EQ(v.FindMissingMember({}), -1);
  // "b" holds null and still counts as present: the search asks whether the name exists, not what
  // it holds.
  EXPECT_EQ(v.FindMissingMember({"a", "b", "c"}), -1);
  // Both "zz" at 1 and "yy" at 3 are missing; the answer is the first of them.
  EXPECT_EQ(v.FindMissingMember({"a", "zz", "b", "yy"}), 1);
  EXPECT_EQ(v.FindMissingMember({"A"}), 0);

  const char* names[] = {"c", "a", "q"};
  EXPECT_EQ(v.FindMissingMember(names, 3), 2);
  // The count limits the search: "q" at index 2 is missing, but a count of 2 stops before it.
  EXPECT_EQ(v.FindMissingMember(names, 2), -1);
  EXPECT_EQ(v.FindMissingMember(names, 0), -1);
  // A zero or negative count, or a null list, means there is nothing to look for, so the answer is
  // the same as when no name is missing.
  EXPECT_EQ(v.FindMissingMember(names, -4), -1);
  EXPECT_EQ(v.FindMissingMember(nullptr, 2), -1);

  // A bare member map has the same helpers and then becomes an object.
  Members bare;
  bare["x"] = 1;
  bare["w"] = true;
  EXPECT_TRUE(JsonValue::HasMember(bare, "x"));
  EXPECT_EQ(JsonValue::FindMissingMember(bare, {"w", "x", "y"}), 2);
  // Only the first name, "c", is looked at, and the bare map holds just "w" and "x", so the index
  // is 0.
  EXPECT_EQ(JsonValue::FindMissingMember(bare, names, 1), 0);
  EXPECT_EQ(JsonValue(bare).ToString(), R"({"w":true,"x":1})");
}

TEST(JsonValueAccessTest, AppendInsertFindAndClear) {
  JsonValue list(Elements{});
  list.Append(JsonValue(1));
  list.Append(JsonValue("x"));
  // The list grows from [1,"x"] to [true,1,"x"], then [true,1,2.5,"x"], and index 4 equals the
  // count, so the null goes to the end.
  EXPECT_TRUE(list.Insert(0, JsonValue(true)));
  EXPECT_TRUE(list.Insert(2, JsonValue(2.5)));
  EXPECT_TRUE(list.Insert(4, JsonValue())) << "the end is a valid place";
  // The list has five elements now, so 5 would still be accepted and 6 is the first index that is
  // refused. The text that follows also shows the refused value left no trace.
  EXPECT_FALSE(list.Insert(6, JsonValue(9)));
  EXPECT_EQ(list.ToString(), R"([true,1,2.500000,"x",null])");

  // Find returns the address of the element in the list, not of a copy, and compares with
  // operator==, so a double can find an int.
  EXPECT_EQ(list.Find(JsonValue(1.0)), &list.elements[1]) << "int 1 equals double 1.0";
  EXPECT_TRUE(list.Contains(JsonValue("x")));
  // Unsigned values take no part in comparison across types, so an unsigned 1 does not match the
  // int 1.
  EXPECT_FALSE(list.Contains(JsonValue(uint64_t{1})));
  EXPECT_FALSE(list.Contains(JsonValue("y")));

  JsonValue text("kept");
  text.SetNull();
  EXPECT_EQ(text.type, JsonValue::kNull);
  // SetNull leaves the text in its field; what makes the value write as "null" is the type alone.
  EXPECT_EQ(text.string_value, "kept");
  EXPECT_EQ(text.ValueToString(), "null");

  list.ClearElements();
  EXPECT_EQ(list.ToString(), "[]");
  JsonValue object = JsonValue::Parse(R"({"a":1})");
  object.ClearMembers();
  EXPECT_EQ(object.ToString(), "{}");
}

// Runs each pair in both directions, as a comparison across types could treat its left and right
// side differently.
TEST(JsonValueAccessTest, Equality) {
  const double nan = std::nan("");
  struct Case {
    const char* label;
    JsonValue a;
    JsonValue b;
    bool equal;
  };
  // Across types the field that the type names decides: the loaded float is 2.5 and equals the
  // double 2.5 although its own double field says 3.75. Widening is exact, so 0.1f becomes about
  // 0.10000000149 and differs from the double 0.1.
  const Case cases[] = {
      {"two nulls", JsonValue(), JsonValue(), true},
      {"int and float", JsonValue(1), [] { JsonValue f; f.type = 3; f.float_value = 1.0f; return f; }(), true},
      {"int and double", JsonValue(3), JsonValue(3.0), true},
      {"int and fractional double", JsonValue(3), JsonValue(3.5), false},
      {"float widened to double", Loaded(JsonValue::kFloat), JsonValue(2.5), true},
      {"float 0.1 and double 0.1", [] { JsonValue f; f.type = 3; f.float_value = 0.1f; return f; }(),
       JsonValue(0.1), false},
      {"int and unsigned", JsonValue(1), JsonValue(uint64_t{1}), false},
      {"int and bool", JsonValue(1), JsonValue(true), false},
      {"int and text", JsonValue(1), JsonValue("1"), false},
      {"null and empty text", JsonValue(), JsonValue(""), false},
      {"texts", JsonValue("a\xff"), JsonValue("a\xff"), true},
      {"unsigned", JsonValue(uint64_t{7}), JsonValue(uint64_t{7}), true},
      {"NaN", JsonValue(nan), JsonValue(nan), false},
      {"objects", JsonValue::Parse(R"({"a":1,"b":[true]})"), JsonValue::Parse(R"({"b":[true],"a":1.0})"), true},
      {"objects differ in a value", JsonValue::Parse(R"({"a":1})"), JsonValue::Parse(R"({"a":2})"), false},
      {"objects differ in a name", JsonValue::Parse(R"({"a":1})"), JsonValue::Parse(R"({"b":1})"), false},
      {"arrays", JsonValue::Parse("[1,[2]]"), JsonValue::Parse("[1,[2]]"), true},
      {"arrays of other lengths", JsonValue::Parse("[1,2]"), JsonValue::Parse("[1,2,3]"), false},
      {"arrays in other order", JsonValue::Parse("[1,2]"), JsonValue::Parse("[2,1]"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.label;
    EXPECT_EQ(c.b == c.a, c.equal) << c.label << " (reversed)";
    // No operator!= is declared; C++20 derives it from operator==, so it is the plain negation,
    // also for NaN.
    EXPECT_EQ(c.a != c.b, !c.equal) << c.label;
  }
}

TEST(JsonValueWriteTest, MembersInUnsignedByteOrderWithoutBlanks) {
  Members members;
  members["b"] = 1;
  members["a"] = "x";
  members["ab"] = true;
  members["\xC3\xA9"] = 2;  // a byte from 128 up sorts after every ASCII name
  members["Z"] = JsonValue();
  // "Z" (0x5A) comes before "a" (0x61), "a" before the longer "ab", and 0xC3 last. Compared as
  // signed chars, 0xC3 would be negative and come first.
  EXPECT_EQ(JsonValue(members).ToString(), "{\"Z\":null,\"a\":\"x\",\"ab\":true,\"b\":1,\"\xC3\xA9\":2}");
  EXPECT_EQ(JsonValue(Members{}).ToString(), "{}");
  EXPECT_EQ(JsonValue(Elements{}).ToString(), "[]");

  JsonValue nested = JsonValue::Parse(R"({"list":[{"k":[]},{}],"o":{"z":1,"y":2}})");
  EXPECT_EQ(nested.ToString(), R"({"list":[{"k":[]},{}],"o":{"y":2,"z":1}})");
}

TEST(JsonValueWriteTest, NumberAndLiteralForms) {
  JsonValue f;
  f.type = JsonValue::kFloat;
  f.float_value = 1.5f;
  JsonValue odd;
  // 42 is outside the listed types; such a value writes as empty text.
  odd.type = 42;
  struct Case {
    JsonValue value;
    const char* text;
  };
  // Floats and doubles are written with six decimals and no exponent, so 1e20 appears with all its
  // digits and -0.0000004 rounds to zero but keeps its sign.
  const Case cases[] = {
      {JsonValue(0.1), "0.100000"},
      {JsonValue(2.0), "2.000000"},
      {JsonValue(-0.0000004), "-0.000000"},
      {JsonValue(1e20), "100000000000000000000.000000"},
      {f, "1.500000"},
      {JsonValue(-5), "-5"},
      {JsonValue(std::numeric_limits<int32_t>::min()), "-2147483648"},
      {JsonValue(uint64_t{5000000000}), "5000000000"},
      {JsonValue(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {JsonValue(true), "true"},
      {JsonValue(false), "false"},
      {JsonValue(), "null"},
      {odd, ""},
      // No JSON form; null keeps the rest of the text readable.
      {JsonValue(std::numeric_limits<double>::quiet_NaN()), "null"},
      {JsonValue(-std::numeric_limits<double>::infinity()), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.ValueToString(), c.text);
  JsonValue inf_float;
  inf_float.type = JsonValue::kFloat;
  inf_float.float_value = std::numeric_limits<float>::infinity();
  Members with_inf;
  with_inf["f"] = inf_float;
  with_inf["i"] = 1;
  // The non-finite member is written as null, so the object still parses and "i" survives. A bare
  // word the parser does not know would have turned the whole object into null.
  EXPECT_EQ(JsonValue::Parse(JsonValue(with_inf).ToString()).ToString(), R"({"f":null,"i":1})");

  std::string largest = JsonValue(std::numeric_limits<double>::max()).ValueToString();
  // The largest double has 309 digits before the point; the point and six decimals bring the text
  // to 316 characters, the size a number buffer must allow for.
  EXPECT_EQ(largest.size(), 316u);
  EXPECT_EQ(largest.substr(0, 6), "179769");
  EXPECT_EQ(largest.substr(largest.size() - 7), ".000000");
}

TEST(JsonValueWriteTest, StringEscapes) {
  // The length is given because the text holds a zero byte, at which a plain literal would end.
  // The blank after \xE9 also keeps the "a" from being read as a further hex digit.
  JsonValue v(std::string("\b\t\n\v\f\r\"/\\\x01\xE9 a\0z", 15));
  // Eight characters get a two-character escape, the slash among them. The vertical tab, byte
  // 0x01, the byte above 127 and the zero byte pass through raw: 16 + 7 + 2 quotes = 25.
  EXPECT_EQ(v.ValueToString(), std::string("\"\\b\\t\\n\v\\f\\r\\\"\\/\\\\\x01\xE9 a\0z\"", 25));
  EXPECT_EQ(JsonValue("tab\there").ToString(), "") << "only objects and arrays have ToString text";
  EXPECT_EQ(JsonValue("q\"s/").ValueToString(), "\"q\\\"s\\/\"");
}

// Text far longer than the writer gathers at once: long strings with escapes
// at every offset, and the longest numbers, land whole wherever the pieces
// are cut. The expected text is spelled out by other means ("%f", a plain
// escape loop).
TEST(JsonValueWriteTest, LongTextsComeOutWhole) {
  // Escapes only the three special characters that the strings below contain; it is no general
  // escaper.
  auto escaped = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default: out += c;
      }
    }
    return out;
  };
  Elements elements;
  std::string expected = "[";
  for (int i = 0; i < 300; ++i) {
    // The lengths are spread between 0 and 8991: i = 243 gives 8991, and i = 244 gives 9028 % 9000
    // = 28.
    std::string s(static_cast<size_t>(i * 37 % 9000), 'x');
    // The start shifts with i and the step is 13, so escapes fall at changing offsets; as 13 % 3
    // is 1, the newline, the quote and the backslash take turns.
    for (size_t at = static_cast<size_t>(i) % 7; at < s.size(); at += 13) s[at] = "\n\"\\"[at % 3];
    // Dividing by at most 300 still leaves numbers of more than 300 digits. Doubles this large are
    // whole numbers, so "%f" prints them exactly and they parse back without loss.
    const double big = std::numeric_limits<double>::max() / (i + 1);
    char number[400];
    std::snprintf(number, sizeof(number), "%f", big);
    elements.push_back(JsonValue(s));
    elements.push_back(JsonValue(big));
    elements.push_back(JsonValue(i));
    expected += (i ? ",\"" : "\"") + escaped(s) + "\"," + number + "," + std::to_string(i);
  }
  expected += "]";
  const JsonValue array(std::move(elements));
  ASSERT_EQ(array.ToString(), expected);
  EXPECT_EQ(JsonValue::Parse(expected), array);
}

TEST(JsonValueWriteTest, NamesAreEscapedAndComeBackTheSame) {
  Members members;
  members["a\\tb"] = 1;  // a backslash and a t, not a tab
  members["q\"uote"] = 2;
  members["end\\"] = 3;
  members["tab\there"] = 4;
  members[""] = 5;
  JsonValue object(members);
  // The empty name is a prefix of the others and so comes first. In this raw literal "a\\tb" has
  // two backslashes, the escaped form of one, while "tab\there" is the escape of a real tab.
  EXPECT_EQ(object.ToString(), R"({"":5,"a\\tb":1,"end\\":3,"q\"uote":2,"tab\there":4})");
  JsonValue back = JsonValue::Parse(object.ToString());
  // If the backslash in the name were written unescaped, the pair \t would be read back as a tab
  // and this name would be gone.
  EXPECT_TRUE(back.HasMember("a\\tb"));
  EXPECT_TRUE(back.HasMember("end\\"));
  EXPECT_EQ(back, object);
}

TEST(JsonValueWriteTest, WrittenTextParsesToAnEqualValue) {
  JsonValue f;
  f.type = JsonValue::kFloat;
  // The float is written as -0.250000 and read back as a double; the values are still equal
  // because float and double compare by number.
  f.float_value = -0.25f;
  Members inner;
  inner["f"] = f;
  // Must lie above the int range: a small unsigned value would read back as an int, and the two
  // types never compare equal.
  inner["u"] = uint64_t{5000000000};
  Members members;
  members["d"] = 0.1;
  members["i"] = -7;
  members["s"] = "quote \" slash / back \\ tab \t end";
  members["blanks"] = "  both ends \v";
  members["brackets"] = JsonValue(Elements{JsonValue("a,b"), JsonValue("[{"), JsonValue("]}"), JsonValue("\\"),
                                           JsonValue(), JsonValue(" "), JsonValue("\xE4\xB8\xAD")});
  members["b"] = false;
  members["n"] = JsonValue();
  members["o"] = JsonValue(inner);
  members["l"] = JsonValue(Elements{JsonValue(1), JsonValue("two"), JsonValue(Elements{}), JsonValue(inner)});
  JsonValue original(members);

  JsonValue back = JsonValue::Parse(original.ToString());
  EXPECT_EQ(back, original) << original.ToString();
  // Equality lets a float match a double, so the texts are compared as well.
  EXPECT_EQ(back.ToString(), original.ToString());
}

// A random value of the types that read back as themselves: strings and
// names of any bytes (quotes, backslashes, brackets, blanks at the ends),
// integers, large unsigned values, bools, nulls, arrays and objects.
JsonValue RandomValue(std::mt19937& random, int depth) {
  // The length is given explicitly, and "ab" is added apart because \xff followed by "ab" would be
  // read as one longer hex escape.
  const std::string bytes = std::string("\"\\/[]{},: \t\n\v\f\r\b\x01\x7f\xc3\xa9\xff", 21) + "ab";
  auto text = [&](size_t limit) {
    std::string out;
    const size_t length = random() % (limit + 1);
    for (size_t i = 0; i < length; ++i) out += bytes[random() % bytes.size()];
    return out;
  };
  // The two container cases are open only below depth 4, so the recursion ends there with plain
  // values. Floats and doubles are absent: six decimals would not bring an arbitrary one back.
  switch (random() % (depth < 4 ? 7 : 5)) {
    case 0: return JsonValue();
    case 1: return JsonValue(random() % 2 == 0);
    case 2: return JsonValue(static_cast<int32_t>(random()));
    case 3: return JsonValue(text(12));
    // Setting bit 31 puts the value above the largest int32, 2147483647, so it reads back as
    // unsigned and not as an int.
    case 4: return JsonValue((static_cast<uint64_t>(random()) << 32 | random()) | (uint64_t{1} << 31));
    case 5: {
      Elements elements;
      for (size_t i = random() % 5; i > 0; --i) elements.push_back(RandomValue(random, depth + 1));
      return JsonValue(std::move(elements));
    }
    default: {
      Members members;
      // A name drawn twice overwrites its earlier value, so the object may hold fewer members than
      // the loop has rounds.
      for (size_t i = random() % 5; i > 0; --i) members[text(8)] = RandomValue(random, depth + 1);
      return JsonValue(std::move(members));
    }
  }
}

TEST(JsonValueWriteTest, AnyWrittenValueReadsBackEqual) {
  // Fixed seed: the same values every run.
  std::mt19937 random(20261213);
  for (int round = 0; round < 3000; ++round) {
    JsonValue value = RandomValue(random, 0);
    // Plain values have no ToString text, and Parse accepts only an object or array as the outer
    // value, so they are wrapped in an array of one.
    if (value.type != JsonValue::kObject && value.type != JsonValue::kArray) {
      value = JsonValue(Elements{value});
    }
    const std::string text = value.ToString();
    const JsonValue back = JsonValue::Parse(text);
    ASSERT_EQ(back, value) << text;
    ASSERT_EQ(back.ToString(), text);
  }
}

// Switches the numeric locale to one with a decimal comma for its scope.
class GermanNumbers {
 public:
  // setlocale returns null and changes nothing when the locale is not installed, which ok() passes
  // on.
  GermanNumbers() { ok_ = setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr; }
  // Goes back to the "C" locale, not to whichever one was set before. The setting belongs to the
  // whole process, so no other thread should format numbers during the scope.
  ~GermanNumbers() { setlocale(LC_NUMERIC, "C"); }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

TEST(JsonValueLocaleTest, NumbersIgnoreTheProcessLocale) {
  Members members;
  members["d"] = 1.5;
  members["i"] = -12345;
  members["u"] = uint64_t{5000000000};
  const std::string text = R"({"a":[2.25,1e3,-7],"b":0.5})";
  // Both expected texts are made before the switch, so the later comparisons set the two locales
  // against each other.
  const std::string expected_written = JsonValue(members).ToString();
  const std::string expected_parsed = Reparsed(text);
  EXPECT_EQ(expected_written, R"({"d":1.500000,"i":-12345,"u":5000000000})");

  GermanNumbers german;
  ASSERT_TRUE(german.ok()) << "the de_DE.UTF-8 locale is missing; scripts/setup generates it";
  // Makes sure the comma is really in effect; with a point still in use the checks below would
  // prove nothing.
  ASSERT_STREQ(localeconv()->decimal_point, ",");
  EXPECT_EQ(JsonValue(members).ToString(), expected_written);
  EXPECT_EQ(Reparsed(text), expected_parsed);
  EXPECT_EQ(JsonValue::Parse(text)["b"].AsDouble(), 0.5);
}

TEST(JsonValueParseTest, AcceptanceRules) {
  struct Case {
    const char* input;
    const char* result;  // ValueToString of the parse
  };
  // How far a bad value reaches depends on where it stands. In the outer object it turns the whole
  // text into null; in a nested object only that member becomes null, as in {"a":null,"c":1}; as
  // an array element it is dropped, leaving [1]. Blanks inside a bare value vanish, so "1 2" reads
  // as 12. Empty places between commas are skipped in arrays but refused in objects, and of two
  // equal names the last wins.
  const Case cases[] = {
      // Shape of the outer text.
      {R"({"b":1,"a":"x","ab":true})", R"({"a":"x","ab":true,"b":1})"},
      {" \t\r\n\v\f{\"a\":1}\n  ", R"({"a":1})"},
      {"", "null"},
      {"   ", "null"},
      {R"("x")", "null"},
      {"1", "null"},
      {"[", "null"},
      {"{", "null"},
      {"{]", "null"},
      {"[1,2", "null"},
      {"[]", "[]"},
      {"{}", "{}"},
      // Members.
      {R"({"a":[1,null,2],"b":"  x  "})", R"({"a":[1,null,2],"b":"  x  "})"},
      {R"({ "a" : [ 1 , [ 2 ] , { "b" : "c" } ] , "d" : { } })", R"({"a":[1,[2],{"b":"c"}],"d":null})"},
      {"{ }", "null"},  // blanks alone are not an empty member list
      {R"({"a":1,"a":"x"})", R"({"a":"x"})"},
      {R"({"a":"x"junk"b":2})", R"({"a":"x","b":2})"},
      {R"({"a":})", R"({"a":null})"},
      {R"({"a":,"b":1})", "null"},
      {R"({"a":1,})", "null"},
      {R"({"":1})", R"({"":1})"},
      {R"({"a\"b\\":1})", R"({"a\"b\\":1})"},
      {R"({"a" 1})", "null"},
      {R"({"a:1})", "null"},
      {R"({a:1})", "null"},
      // Scalars.
      {R"({"a":tru e})", R"({"a":true})"},
      {R"({"a":TRUE,"b":False,"c":NuLL})", R"({"a":true,"b":false,"c":null})"},
      {R"({"a":1 2})", R"({"a":12})"},
      {R"({"a":.5})", "null"},
      {R"({"a":-.5})", "null"},
      {R"({"a":1.5.5})", "null"},
      {R"({"a":1e3e4})", "null"},
      {R"({"a":e5})", "null"},
      {R"({"a":1e999})", "null"},
      {R"({"a":0x10})", "null"},
      {R"({"a":abc})", "null"},
      {R"({"a":1]})", "null"},
      {R"({"a":nulle})", "null"},
      // Nested values.
      {R"({"a":{"b":.5},"c":1})", R"({"a":null,"c":1})"},
      {R"([{"b":.5},1])", "[1]"},
      {R"({"a":[1}]})", "null"},
      {R"({"a":[1,2})", R"({"a":null})"},
      {"[[],{},[[]]]", "[[],{},[[]]]"},
      {"[  [1] , 2 ]", "[[1],2]"},
      {"[x[1]]", "null"},
      {R"({"a":{"b":{"c":"]"},"d":[1,{"e":[]}]},"f":2})", R"({"a":{"b":{"c":"]"},"d":[1,{"e":[]}]},"f":2})"},
      // Inside a string a backslash takes the one character after it.
      {R"({"a":{"b":{"c":"x\\"}},"e":2})", R"({"a":{"b":{"c":"x\\"}},"e":2})"},
      // String elements are read whole; bare elements end at the first comma
      // or bracket.
      {R"(["a,b"])", R"(["a,b"])"},
      {R"(["a]b"])", R"(["a]b"])"},
      {R"(["[","{","]","}",",","\\"])", R"(["[","{","]","}",",","\\"])"},
      {R"(["\[]"])", R"(["]"])"},
      {R"([ "a" , [1] ,"b"{"c":2}, "d" junk, 3])", R"(["a",[1],"b",{"c":2},"d",3])"},
      {R"({"a":["x,y",{"b":"]"}],"c":"{"})", R"({"a":["x,y",{"b":"]"}],"c":"{"})"},
      {R"(["a","b"])", R"(["a","b"])"},
      {R"(["a\"b"])", R"(["a\"b"])"},
      {"[,,1,,]", "[1]"},
      {"[null,NULL]", "[null,null]"},
      {"[1,,null,]", "[1,null]"},
      {"[1 , 2 ,\n3]", "[1,2,3]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Reparsed(c.input), c.result) << "input: " << c.input;
}

TEST(JsonValueParseTest, NumberTypes) {
  struct Case {
    const char* token;
    uint32_t type;
    int32_t i;
    uint64_t u;
    double d;
  };
  // A whole number within the int32 range is an int (2); outside it, unsigned (8); a fraction or
  // exponent makes a double (4), even for 1e3. Negative numbers below the range wrap: -3000000000
  // becomes 2^64 - 3000000000, and the double field follows the wrapped value. The int field holds
  // the low 32 bits: 3000000000 - 2^32 = -1294967296.
  const Case cases[] = {
      {"0", 2, 0, 0, 0},
      {"-5", 2, -5, 18446744073709551611u, -5},
      {"2147483647", 2, 2147483647, 2147483647, 2147483647.0},
      {"-2147483648", 2, -2147483648, 18446744071562067968u, -2147483648.0},
      {"2147483648", 8, -2147483648, 2147483648u, 2147483648.0},
      {"-2147483649", 8, 2147483647, 18446744071562067967u, 18446744071562067967.0},
      {"3000000000", 8, -1294967296, 3000000000u, 3e9},
      {"-3000000000", 8, 1294967296, 18446744070709551616u, 18446744070709551616.0},
      {"9223372036854775807", 8, -1, 9223372036854775807u, 9223372036854775807.0},
      {"9223372036854775808", 8, 0, 9223372036854775808u, 9223372036854775808.0},
      {"18446744073709551615", 8, -1, 18446744073709551615u, 18446744073709551615.0},
      {"1e3", 4, 1000, 1000, 1000},
      {"1E2", 4, 100, 100, 100},
      {"1.5", 4, 1, 1, 1.5},
      {"-0.25", 4, 0, 0, -0.25},
      {"-2.5e1", 4, -25, 18446744073709551591u, -25},
  };
  for (const Case& c : cases) {
    // A number alone is not accepted as a text, so each token is placed in an object.
    JsonValue v = JsonValue::Parse(std::string("{\"n\":") + c.token + "}");
    ASSERT_EQ(v.type, JsonValue::kObject) << c.token;
    const JsonValue& n = v["n"];
    EXPECT_EQ(n.type, c.type) << c.token;
    EXPECT_EQ(n.int_value, c.i) << c.token;
    EXPECT_EQ(n.uint64_value, c.u) << c.token;
    EXPECT_EQ(n.double_value, c.d) << c.token;
    EXPECT_EQ(n.float_value, static_cast<float>(c.d)) << c.token;
  }
  // The first two lie just outside the accepted range, at 2^64 and at one below -2^63. They are
  // refused, not clamped or wrapped, and that makes the whole object null.
  for (const char* bad : {"18446744073709551616", "-9223372036854775809", "99999999999999999999999", "1-2", "--1",
                          "1e", "+"}) {
    EXPECT_EQ(JsonValue::Parse(std::string("{\"n\":") + bad + "}").type, JsonValue::kNull) << bad;
  }
}

TEST(JsonValueParseTest, StringDecoding) {
  struct Case {
    const char* raw;  // the text between the quotes
    std::string decoded;
  };
  const Case cases[] = {
      {R"(\"\/\\)", "\"/\\"},
      {R"(a\b\f\n\r\tz)", "a\b\f\n\r\tz"},
      {R"(a\qz)", "az"},
      {R"(\u0041)", "A"},
      {R"(\u0000)", std::string("\0", 1)},
      {R"(\u00e9)", "\xC3\xA9"},
      {R"(\u07FF\u0800)", "\xDF\xBF\xE0\xA0\x80"},
      {R"(\u4e2d)", "\xE4\xB8\xAD"},
      {R"(\uABCDx)", "\xEA\xAF\x8Dx"},
      {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {R"(\udbff\udfff)", "\xF4\x8F\xBF\xBF"},
      // Lone surrogates become U+FFFD.
      {R"(\uD83Dx)", "\xEF\xBF\xBDx"},
      {R"(\uD83D\u0041)", "\xEF\xBF\xBD" "A"},
      {R"(\uDE00\uD83D)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Without four hex digits only the backslash and the u go.
      {R"(x\u004z)", "x004z"},
      {R"(x\u00)", "x00"},
      {R"(x\u)", "x"},
      {R"(a\\)", "a\\"},
      {"  x  ", "  x  "},
      {R"(\u0020x\t)", " x\t"},
      {"\xff\xfe\xc3", "\xff\xfe\xc3"},
  };
  for (const Case& c : cases) {
    JsonValue v = JsonValue::Parse(std::string("{\"s\":\"") + c.raw + "\"}");
    ASSERT_EQ(v.type, JsonValue::kObject) << c.raw;
    EXPECT_EQ(v["s"].type, JsonValue::kString) << c.raw;
    EXPECT_EQ(v["s"].AsString(), c.decoded) << c.raw;
  }
  // Names are decoded as strings are.
  JsonValue named = JsonValue::Parse(R"({"a\"b\u0041":1})");
  EXPECT_TRUE(named.HasMember("a\"bA"));
  // No closing quote.
  EXPECT_EQ(Reparsed(R"({"s":"abc})"), "null");
  // The quote after "abc" is escaped and so belongs to the string, which leaves the string without
  // an end.
  EXPECT_EQ(Reparsed(R"({"s":"abc\"})"), "null");
}

TEST(JsonValueParseTest, ParseValueConsumesOneValue) {
  struct Case {
    const char* input;
    const char* value;
    const char* rest;
  };
  // A bare value runs up to the comma with its blanks dropped, so "1 2,3" gives 12 and leaves
  // ",3". Text that ends inside an array, or holds only blanks, gives null without an error and is
  // used up.
  const Case cases[] = {
      {"1 2,3", "12", ",3"},
      {" \"ab\" tail", "\"ab\"", " tail"},
      {"[1],2", "[1]", ",2"},
      {"{\"a\":1}x", "{\"a\":1}", "x"},
      {"[1", "null", ""},
      {"  ", "null", ""},
      {"true", "true", ""},
  };
  for (const Case& c : cases) {
    std::string_view text = c.input;
    // Starts as true, so the check also proves that a good parse resets the flag; the loop of bad
    // texts starts from false for the same reason.
    bool error = true;
    JsonValue v = JsonValue::ParseValue(text, &error);
    EXPECT_FALSE(error) << c.input;
    EXPECT_EQ(v.ValueToString(), c.value) << c.input;
    EXPECT_EQ(text, c.rest) << c.input;
  }
  // An unclosed string, a wrong closer, a malformed number and a stray bracket in a bare value do
  // raise the error, unlike an array that merely ends early.
  for (const char* bad : {"\"abc", "[}", ".5", "1]", "x{"}) {
    std::string_view text = bad;
    bool error = false;
    EXPECT_EQ(JsonValue::ParseValue(text, &error).type, JsonValue::kNull) << bad;
    EXPECT_TRUE(error) << bad;
  }
  EXPECT_EQ(JsonValue::ParseArray("  [1,\"a\"]  ").ValueToString(), R"([1,"a"])");
  EXPECT_EQ(JsonValue::ParseArray("{}").type, JsonValue::kNull);
}

TEST(JsonValueParseTest, FindMatchingClose) {
  struct Case {
    const char* text;
    size_t answer;
  };
  // Brackets within strings do not count: in ["]"] the one at 2 is skipped and the answer is 4.
  // Text after the closer is ignored, so [{}]x] gives 3. "[[" ends while still open and gives its
  // length, 2.
  const Case cases[] = {
      {"", 1},
      {"[", 1},
      {"[]", 1},
      {"{}", 1},
      {"[[]]", 3},
      {"[{}]x]", 3},
      {R"(["]"])", 4},
      {R"(["\"]"])", 6},
      {R"(["a\\"]x)", 6},  // the backslash is escaped, so the quote ends the string
      {R"(["a\"]"]x)", 7},
      {R"([")", 2},
      {"[[", 2},
      {"[}", JsonValue::kNoMatch},
      {"{]", JsonValue::kNoMatch},
      {"[{]", JsonValue::kNoMatch},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonValue::FindMatchingClose(c.text), c.answer) << c.text;
}

std::string Nested(int depth, const std::string& open, const std::string& inside, const std::string& close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inside;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonValueParseTest, NestingDeeperThanTheLimitIsNull) {
  // The innermost pair counts too: 128 openers and 128 closers with nothing between them are
  // exactly at the limit, and one more pair around them is refused.
  const std::string arrays = Nested(JsonValue::kMaxDepth, "[", "", "]");
  EXPECT_EQ(Reparsed(arrays), arrays);
  EXPECT_EQ(Reparsed("[" + arrays + "]"), "null");

  const std::string objects = Nested(JsonValue::kMaxDepth, "{\"a\":", "1", "}");
  EXPECT_EQ(Reparsed(objects), objects);
  EXPECT_EQ(Reparsed("{\"a\":" + objects + "}"), "null");

  // Too deep anywhere makes the whole text null, not just the deep member.
  const std::string deep_member = "{\"x\":1,\"deep\":" + Nested(JsonValue::kMaxDepth, "[", "", "]") + "}";
  EXPECT_EQ(Reparsed(deep_member), "null");
  std::string_view text = deep_member;
  bool error = false;
  JsonValue::ParseValue(text, &error);
  // The outer brace is level 1, so the 128 arrays under "deep" reach level 129. The null must come
  // with the error flag set, so that a caller can tell it from a null that was really written.
  EXPECT_TRUE(error);
  EXPECT_EQ(JsonValue::ParseArray("[" + arrays + "]").type, JsonValue::kNull);

  // Far deeper than the stack could take by recursion.
  EXPECT_EQ(Reparsed(Nested(200000, "[", "", "]")), "null");
  EXPECT_EQ(Reparsed(Nested(200000, "{\"a\":", "1", "}")), "null");
  EXPECT_EQ(Reparsed("[" + std::string(200000, '[')), "null");
}

// A copy in a heap block of exactly the text's size, so reading past it trips
// the address sanitizer.
JsonValue ParseExact(std::string_view text) {
  // Empty text still gets a block of one byte, but the view passed on has length 0. memcpy is
  // skipped then, as an empty view may hold a null pointer.
  std::unique_ptr<char[]> block(new char[text.size() ? text.size() : 1]);
  if (!text.empty()) std::memcpy(block.get(), text.data(), text.size());
  return JsonValue::Parse(std::string_view(block.get(), text.size()));
}

// Parse can yield only these three types, since plain values are not accepted as a whole text.
bool IsParseResultType(uint32_t type) {
  return type == JsonValue::kNull || type == JsonValue::kObject || type == JsonValue::kArray;
}

TEST(JsonValueParseTest, TruncatedTextStaysInsideItsBuffer) {
  const std::string doc =
      R"({"cfg":{"list":[1,-2,3.5e1,"a\u00e9\"b",true,null,{"k":[[],{}]}],"big":18446744073709551615},"s":"x\\"})";
  // The full text is checked first, so the cuts below start from a document known to be accepted.
  // Written back, its names are sorted ("big" before "list") and 3.5e1 becomes 35.000000.
  ASSERT_EQ(ParseExact(doc).ToString(),
            "{\"cfg\":{\"big\":18446744073709551615,\"list\":[1,-2,35.000000,\"a\xC3\xA9\\\"b\",true,null,{\"k\":[[],{}]}]},"
            "\"s\":\"x\\\\\"}");
  // Cuts after each byte in turn, so the text also ends within escapes, literals and numbers.
  for (size_t length = 0; length < doc.size(); ++length) {
    std::string_view prefix = std::string_view(doc).substr(0, length);
    JsonValue v = ParseExact(prefix);
    // A prefix that happens to end in a brace can still be an object, with
    // the cut member as null.
    if (prefix.empty() || prefix.back() != '}') {
      EXPECT_EQ(v.type, JsonValue::kNull) << prefix;
    } else {
      EXPECT_TRUE(IsParseResultType(v.type)) << prefix;
    }
  }
}

TEST(JsonValueParseTest, GarbageNeverEscapesTheParser) {
  // Fixed seed: the same texts every run.
  std::mt19937 random(20240613);
  // Made of characters that mean something to the parser, plus two bytes above 127, so random
  // texts often get past the first character.
  const std::string alphabet = "{}[]\"\\:,. -+eE0123456789tuflsnaxU\t\n\xff\xc3";
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    size_t length = random() % 48;
    for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    // Every other text is wrapped, by turns as an object member and as an array; a bare random
    // string would rarely begin and end with matching brackets.
    if (round % 2 == 0) text = (round % 4 == 0 ? "{\"a\":" : "[") + text + (round % 4 == 0 ? "}" : "]");
    JsonValue v = ParseExact(text);
    ASSERT_TRUE(IsParseResultType(v.type)) << text;
    // A null value has empty ToString text, which parses to null again. Only the type is checked,
    // as doubles may lose digits when written with six decimals.
    JsonValue again = ParseExact(v.ToString());
    ASSERT_TRUE(IsParseResultType(again.type)) << text;
  }
}

TEST(JsonValueWriteTest, PrettyTextParsesBackToTheSameValue) {
  for (const char* text : {R"({"a":{"b":[1,2.5,"x\ny"],"c":{},"d":[]},"e":true,"f":null})", R"([[],[{}],[1,[2]]])",
                           R"({"":"","\"q\"":18446744073709551615})"}) {
    const JsonValue value = JsonValue::Parse(text);
    // Without this a rejected input would pass unnoticed, since null equals null.
    ASSERT_NE(value.type, JsonValue::kNull) << text;
    for (int indent : {1, 2, 4}) {
      const std::string pretty = value.ToPrettyString(indent);
      EXPECT_EQ(JsonValue::Parse(pretty), value) << pretty;
      // The compact texts are compared as well because == accepts an int for a double, while the
      // text tells 1 from 1.000000.
      EXPECT_EQ(JsonValue::Parse(pretty).ToString(), value.ToString()) << pretty;
    }
  }
}

TEST(JsonValueWriteTest, PrettyTextPutsMembersOnLinesOfTheirOwn) {
  const JsonValue value = JsonValue::Parse(R"({"a":[1,{}],"b":{"c":"d"},"e":[]})");
  EXPECT_EQ(value.ToPrettyString(), "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": {\n    \"c\": \"d\"\n  },\n  \"e\": []\n}");
  EXPECT_EQ(JsonValue(7).ToPrettyString(), "7") << "any value, not only containers";
  // An indent of 0 is raised to 1, so both calls must give the same text.
  EXPECT_EQ(value.ToPrettyString(0), value.ToPrettyString(1)) << "at least one blank";
}

}  // namespace
}  // namespace zomirel
