#pragma once
// The tables of the fake cloud, answering as PostgREST does for what the hub sends: GET with
// filters (eq, neq, lt, lte, gt, gte, in, is, and or with nested and), select, order and limit;
// POST with "return=representation" and the "resolution=merge-duplicates" upsert on on_conflict;
// PATCH and DELETE with filters. Not thread-safe: the fake holds it under its own lock.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hub::testing {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// %XX decoded; with `plus_is_space` a "+" becomes a blank, as in a query.
std::string percent_decode(std::string_view text, bool plus_is_space);

// The target's query parameters in order, names and values decoded as a query is.
QueryParams query_params(std::string_view target);

struct FakeReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class FakeRestTables {
 public:
  void create(const std::string& table);
  // Creates the table when needed and appends the rows (objects), given ids when they lack one.
  void put(const std::string& table, const nlohmann::json& rows);
  // A plain insert whose values of `columns` equal an existing row's fails with 409.
  void set_unique(const std::string& table, std::vector<std::string> columns);
  bool has(const std::string& table) const { return tables_.contains(table); }
  // The rows (an array); an unknown table gives an empty array.
  nlohmann::json rows(const std::string& table) const;

  FakeReply handle(std::string_view method, const std::string& table, const QueryParams& query,
                   std::string_view prefer, std::string_view body);

 private:
  struct Table {
    std::vector<nlohmann::json> rows;
    std::vector<std::string> unique;
  };
  std::map<std::string, Table> tables_;
  std::uint64_t next_id_ = 1;

  nlohmann::json with_id(nlohmann::json row);
};

}  // namespace hub::testing
