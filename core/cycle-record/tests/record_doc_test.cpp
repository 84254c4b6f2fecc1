// The page that documents the cycle record (docs/record.md) against the
// schema: every field of each record type, in declared order, with the type
// and the need the readers apply. The page cannot drift from the code.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "kiv/cycle_record/cycle_record.h"
#include "kiv/cycle_record/schema.h"

namespace kiv::cycle_record {
namespace {

// A type as the page names it, in Python's terms.
template <class T>
std::string type_text() {
  if constexpr (OptionalValue<T>) return type_text<typename T::value_type>();
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "int, 0 to 2^64-1";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "int, 0 to 2^32-1";
  else if constexpr (std::is_same_v<T, double>) return "float";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::string>) return "str";
  else if constexpr (std::is_same_v<T, json::Value>) return "any JSON value";
  else if constexpr (std::is_same_v<T, Bytes>) return "bytes, list[int] or str";
  else if constexpr (std::is_same_v<T, std::vector<GuardResultData>>) return "list[GuardResult]";
  else if constexpr (std::is_same_v<T, std::vector<ImageData>>) return "list[ImageData]";
  else if constexpr (ListValue<T>) return "list[" + type_text<typename T::value_type>() + "]";
  else if constexpr (MapValue<T>) return "dict[str, " + type_text<typename T::mapped_type>() + "]";
  else static_assert(sizeof(T) == 0, "a member type the page does not name");
}

// A default value as the page writes it.
template <class T>
std::string value_text(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) return "\"" + value + "\"";
  else if constexpr (std::is_integral_v<T>) return std::to_string(value);
  else if constexpr (ListValue<T>) return value.empty() ? "[]" : "?";
  else return "?";
}

// required; optional (may be left out or None); default X (may be left out).
template <class S, class F>
std::string need_text(const F& field) {
  using T = typename F::Type;
  if (field.need == Need::Required) return "required";
  if constexpr (OptionalValue<T> || std::is_same_v<T, json::Value>) {
    return "optional";
  } else {
    static const S defaults{};
    return "default " + value_text(field.of(defaults));
  }
}

struct Row {
  std::string name, type, need;
  friend bool operator==(const Row&, const Row&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Row& r) {
    return out << r.name << " | " << r.type << " | " << r.need;
  }
};

template <Record S>
std::vector<Row> schema_rows() {
  std::vector<Row> rows;
  for_each_field<S>([&](const auto& field, auto) {
    rows.push_back({std::string(field.name), type_text<typename std::remove_cvref_t<decltype(field)>::Type>(),
                    need_text<S>(field)});
    return true;
  });
  return rows;
}

// The field tables of the page by their headings ("## CycleRecord"): name,
// type and need of each row.
std::map<std::string, std::vector<Row>> page_rows() {
  std::ifstream page(KIV_RECORD_PAGE);
  std::map<std::string, std::vector<Row>> tables;
  std::string line, heading;
  while (std::getline(page, line)) {
    if (line.rfind("## ", 0) == 0) heading = line.substr(3);
    if (line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    std::stringstream cut(line.substr(1));
    for (std::string cell; std::getline(cut, cell, '|');) {
      const auto first = cell.find_first_not_of(' ');
      const auto last = cell.find_last_not_of(' ');
      cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    if (cells.size() < 3) continue;
    const std::string& name = cells[0];
    tables[heading].push_back({name.substr(1, name.size() - 2), cells[1], cells[2]});
  }
  return tables;
}

TEST(RecordPage, ListsEveryFieldWithItsTypeAndNeedInDeclaredOrder) {
  auto tables = page_rows();
  ASSERT_FALSE(tables.empty()) << "cannot read " << KIV_RECORD_PAGE;
  EXPECT_EQ(tables["CycleRecord"], schema_rows<CycleRecordData>());
  EXPECT_EQ(tables["GuardResult"], schema_rows<GuardResultData>());
  EXPECT_EQ(tables["ImageData"], schema_rows<ImageData>());
  EXPECT_EQ(tables.size(), 3u);
}

}  // namespace
}  // namespace kiv::cycle_record
