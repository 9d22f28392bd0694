/*
 * Keeps JSON rows in named tables and answers HTTP-like requests on them in the manner of
 * PostgREST. A request target is first cut into decoded parameters, which are then read into one
 * structure of filters, order, limit and selected columns. A row is tested against that structure
 * by turning its JSON values into text and comparing them with the filter's text. The request
 * handler ties this together: it finds the table, rejects a bad query or body before touching
 * rows, then reads or changes the rows and builds the reply. Seeding rows directly and inserting
 * through a request share one id counter, so generated ids do not repeat across tables.
 */
#include "testing/fake_rest_tables.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace hub::testing {
namespace {

using nlohmann::json;

// Gives -1 for anything but a hex digit, which percent_decode relies on to leave malformed escapes
// alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty parts are kept: "a,,b" gives three parts and an empty text gives one empty part, so
// callers may take parts[0] without a check. The parts are views into `text`, which must outlive
// them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    // With no separator left, `at` is npos and the huge count is clamped by substr to the rest of
    // the text.
    parts.push_back(text.substr(start, at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

FakeReply json_reply(int status, const json& body) {
  return FakeReply{status, body.dump(), {{"Content-Type", "application/json; charset=utf-8"}}};
}

FakeReply error_reply(int status, std::string_view code, const std::string& message) {
  return json_reply(
      status, json{{"code", code}, {"details", nullptr}, {"hint", nullptr}, {"message", message}});
}

FakeReply empty_reply(int status) { return FakeReply{status, "", {}}; }

// A value as PostgREST compares it with a filter's text; none for null.
std::optional<std::string> text_of(const json& v) {
  // A null has no text, so eq, neq, in and the ordering filters all fail on it, as an SQL
  // comparison with NULL does; only "is.null" selects it.
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Numbers take their JSON spelling, so 7 is compared as "7".
  return v.dump();
}

// The whole text must be a number: "12" gives 12, while "12a" and "2024-01-02" give none, which
// makes `ordered` compare them as text.
std::optional<double> number_of(std::string_view s) {
  double d = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return d;
}

// "(a,b,\"c,d\")" as its items.
std::vector<std::string> in_list(std::string_view arg) {
  std::vector<std::string> items;
  if (arg.size() < 2 || arg.front() != '(' || arg.back() != ')') return items;
  arg = arg.substr(1, arg.size() - 2);
  std::string cur;
  bool quoted = false;
  for (std::size_t i = 0; i < arg.size(); ++i) {
    const char c = arg[i];
    if (quoted) {
      if (c == '\\' && i + 1 < arg.size()) {
        // The character after a backslash is taken literally, so an escaped quote does not end the
        // quoted item.
        cur.push_back(arg[++i]);
      } else if (c == '"') {
        quoted = false;
      } else {
        cur.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      items.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // The last item has no comma after it and is added here; "()" therefore gives one empty item,
  // not an empty list.
  items.push_back(std::move(cur));
  return items;
}

struct Filter {
  std::string column;
  std::string op;
  std::string arg;
};

// The terms of a logic tree's list "(t1,t2,...)", split at the commas outside quotes and
// brackets, each as written.
std::vector<std::string> logic_terms(std::string_view list) {
  std::vector<std::string> terms;
  if (list.size() < 2 || list.front() != '(' || list.back() != ')') return terms;
  list = list.substr(1, list.size() - 2);
  std::string cur;
  bool quoted = false;
  int depth = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    if (quoted && c == '\\' && i + 1 < list.size()) {
      // Both characters stay as written, because `unquoted` or `in_list` removes the escapes
      // later; dropping the backslash here would make them misread the value. Skipping past the
      // escaped character also keeps an escaped quote from toggling `quoted`.
      cur.push_back(c);
      cur.push_back(list[++i]);
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (!quoted && c == '(') ++depth;
    if (!quoted && c == ')') --depth;
    // Only a top-level comma separates terms: "(a.in.(1,2),and(b.gt.1,c.lt.5))" gives "a.in.(1,2)"
    // and "and(b.gt.1,c.lt.5)", since the inner commas are met at depth 1.
    if (!quoted && depth == 0 && c == ',') {
      terms.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  terms.push_back(std::move(cur));
  return terms;
}

// A filter value: "..." with '\' escapes taken as its inside, anything else as written.
std::string unquoted(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    // An escape is honoured only when the character after it is still inside the closing quote.
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

// A term of a logic tree, "col.op.value" or "and(term,...)", as the filters that must all hold;
// false when it is malformed.
bool read_conjunction(std::string_view term, std::vector<Filter>& out) {
  if (term.starts_with("and(")) {
    // Skipping three characters leaves the opening bracket in place, as logic_terms expects it.
    // Nested "and" terms are flattened into the same `out`, which keeps the meaning because all of
    // its filters must hold anyway.
    for (const std::string& inner : logic_terms(term.substr(3))) {
      if (!read_conjunction(inner, out)) return false;
    }
    return true;
  }
  const std::size_t first = term.find('.');
  // Only the first two dots separate, so the value may hold dots itself: "a.eq.1.5" is column "a",
  // op "eq", value "1.5".
  const std::size_t second = first == std::string::npos ? first : term.find('.', first + 1);
  if (second == std::string::npos) return false;
  out.push_back(Filter{std::string(term.substr(0, first)),
                       std::string(term.substr(first + 1, second - first - 1)),
                       unquoted(term.substr(second + 1))});
  return true;
}

// Compares as numbers when both sides are numbers, otherwise byte by byte as text. So 9 is below
// "10", although "9" sorts after "10" as text, and ISO timestamps of one format still order by
// time.
bool ordered(const std::optional<std::string>& value, std::string_view op, std::string_view arg) {
  if (!value) return false;
  int cmp = 0;
  const auto a = number_of(*value);
  const auto b = number_of(arg);
  if (a && b) {
    cmp = *a < *b ? -1 : (*a > *b ? 1 : 0);
  } else {
    cmp = value->compare(arg) < 0 ? -1 : (value->compare(arg) > 0 ? 1 : 0);
  }
  if (op == "lt") return cmp < 0;
  if (op == "lte") return cmp <= 0;
  if (op == "gt") return cmp > 0;
  return cmp >= 0;
}

bool matches(const json& row, const Filter& f) {
  // A column the row lacks counts as null, so rows stored without it are matched by "is.null".
  const json v = row.contains(f.column) ? row.at(f.column) : json(nullptr);
  const std::optional<std::string> text = text_of(v);
  if (f.op == "eq") return text && *text == f.arg;
  if (f.op == "neq") return text && *text != f.arg;
  if (f.op == "in") {
    if (!text) return false;
    const auto items = in_list(f.arg);
    return std::find(items.begin(), items.end(), *text) != items.end();
  }
  if (f.op == "is") {
    if (f.arg == "null") return v.is_null();
    if (f.arg == "true") return v.is_boolean() && v.get<bool>();
    if (f.arg == "false") return v.is_boolean() && !v.get<bool>();
    return false;
  }
  return ordered(text, f.op, f.arg);
}

// Parameters that are not column filters. Without this check read_query would look for an operator
// in "columns=a,b", find no dot and report a fault.
bool reserved(std::string_view name) {
  return name == "select" || name == "order" || name == "limit" || name == "offset" ||
         name == "on_conflict" || name == "columns";
}

struct Query {
  std::vector<Filter> filters;
  std::vector<std::string> select;                  // empty: every column
  std::vector<std::pair<std::string, bool>> order;  // column, descending
  std::optional<std::size_t> limit;
  std::vector<std::string> on_conflict;
  // "or=(a.op.x,and(b.op.y,c.op.z))": each group holds when one of its terms does, a term
  // when all of its filters do.
  std::vector<std::vector<std::vector<Filter>>> any_of;
  // Set when a parameter cannot be parsed; `handle` then answers 400 with this text and uses
  // nothing else of the query.
  std::optional<std::string> fault;
};

Query read_query(const QueryParams& params) {
  Query q;
  for (const auto& [name, value] : params) {
    if (name == "select") {
      for (std::string_view c : split(value, ',')) {
        // "*" adds no column, so "select=*" leaves the list empty, which `project` takes as the
        // whole row.
        if (trim(c) != "*") q.select.emplace_back(trim(c));
      }
    } else if (name == "order") {
      for (std::string_view term : split(value, ',')) {
        const auto parts = split(term, '.');
        const bool desc = parts.size() > 1 && parts[1] == "desc";
        q.order.emplace_back(std::string(parts[0]), desc);
      }
    } else if (name == "limit") {
      q.limit = static_cast<std::size_t>(number_of(value).value_or(0));
    } else if (name == "on_conflict") {
      for (std::string_view c : split(value, ',')) q.on_conflict.emplace_back(trim(c));
    } else if (name == "or") {
      std::vector<std::vector<Filter>> group;
      for (const std::string& term : logic_terms(value)) {
        std::vector<Filter> all;
        if (!read_conjunction(term, all)) {
          q.fault = fmt::format("\"failed to parse logic tree ({})\"", value);
          break;
        }
        group.push_back(std::move(all));
      }
      q.any_of.push_back(std::move(group));
    } else if (!reserved(name)) {
      // The operator ends at the first dot and the rest is the value: "price=gte.1.5" gives op
      // "gte" and value "1.5".
      const std::size_t dot = value.find('.');
      if (dot == std::string::npos) {
        q.fault = fmt::format("\"failed to parse filter ({})\"", value);
        continue;
      }
      q.filters.push_back(Filter{name, value.substr(0, dot), value.substr(dot + 1)});
    }
  }
  return q;
}

// The plain filters and every "or" group must hold together. A query with neither selects all
// rows, since all_of is true on an empty list; a PATCH or DELETE without filters thus touches the
// whole table.
bool selected(const json& row, const Query& q) {
  const auto holds = [&](const Filter& f) { return matches(row, f); };
  const auto all_hold = [&](const std::vector<Filter>& all) {
    return std::all_of(all.begin(), all.end(), holds);
  };
  return all_hold(q.filters) &&
         std::all_of(q.any_of.begin(), q.any_of.end(),
                     [&](const std::vector<std::vector<Filter>>& group) {
                       return std::any_of(group.begin(), group.end(), all_hold);
                     });
}

json project(const json& row, const Query& q) {
  if (q.select.empty()) return row;
  json out = json::object();
  for (const std::string& c : q.select) {
    // A selected column that the row lacks is still present in the reply, as null.
    out[c] = row.contains(c) ? row.at(c) : json(nullptr);
  }
  return out;
}

json project_all(const std::vector<json>& rows, const Query& q) {
  json out = json::array();
  for (const json& r : rows) out.push_back(project(r, q));
  return out;
}

// A Prefer header may carry several comma-separated tokens with blanks around them, such as
// "return=representation, resolution=merge-duplicates"; one must equal `token` exactly.
bool prefers(std::string_view prefer, std::string_view token) {
  for (std::string_view part : split(prefer, ',')) {
    if (trim(part) == token) return true;
  }
  return false;
}

bool same_on(const json& a, const json& b, const std::vector<std::string>& columns) {
  // No columns means no constraint. Without this, all_of on the empty list would be true and a
  // plain insert into a table with no unique columns would clash with its first row.
  if (columns.empty()) return false;
  return std::all_of(columns.begin(), columns.end(), [&](const std::string& c) {
    // A column missing on either side prevents a match, so an upsert row without its key column is
    // inserted rather than merged.
    return a.contains(c) && b.contains(c) && a.at(c) == b.at(c);
  });
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Needs two hex digits after the "%": "%2C" becomes ",", while "%2" at the end or "%zz" is
    // copied unchanged.
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

QueryParams query_params(std::string_view target) {
  QueryParams params;
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return params;
  std::string_view query = target.substr(q + 1);
  if (const std::size_t hash = query.find('#'); hash != std::string_view::npos) {
    query = query.substr(0, hash);
  }
  // The split comes before the decoding, so an encoded "%26" or "%3D" stays part of its name or
  // value instead of separating anything.
  for (std::string_view pair : split(query, '&')) {
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // Without "=", `eq` is npos, the whole pair is the name and the value is empty.
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    params.emplace_back(percent_decode(name, true), percent_decode(value, true));
  }
  return params;
}

void FakeRestTables::create(const std::string& table) { (void)tables_[table]; }

json FakeRestTables::with_id(json row) {
  if (!row.contains("id")) {
    // The counter is padded to twelve digits, so the first id ends in "-000000000001" and the
    // result has the shape of a UUID. An id the row brings is kept and does not advance the
    // counter.
    row["id"] = fmt::format("00000000-0000-4000-8000-{:012}", next_id_++);
  }
  return row;
}

void FakeRestTables::put(const std::string& table, const json& rows) {
  Table& t = tables_[table];
  // A single object is wrapped, so the loop below sees an array in either case.
  const json list = rows.is_array() ? rows : json::array({rows});
  for (const json& r : list) t.rows.push_back(with_id(r));
}

void FakeRestTables::set_unique(const std::string& table, std::vector<std::string> columns) {
  tables_[table].unique = std::move(columns);
}

json FakeRestTables::rows(const std::string& table) const {
  json out = json::array();
  if (auto it = tables_.find(table); it != tables_.end()) {
    for (const json& r : it->second.rows) out.push_back(r);
  }
  return out;
}

FakeReply FakeRestTables::handle(std::string_view method, const std::string& table,
                                 const QueryParams& query, std::string_view prefer,
                                 std::string_view body) {
  auto it = tables_.find(table);
  if (it == tables_.end()) {
    return error_reply(
        404, "PGRST205",
        fmt::format("Could not find the table 'public.{}' in the schema cache", table));
  }
  Table& t = it->second;
  const Query q = read_query(query);
  if (q.fault) return error_reply(400, "PGRST100", *q.fault);
  const bool representation = prefers(prefer, "return=representation");

  json input;
  if (method == "POST" || method == "PATCH") {
    // With exceptions turned off, a parse failure, an empty body included, yields a discarded
    // value that is answered with 400.
    input = json::parse(body, nullptr, false);
    if (input.is_discarded()) return error_reply(400, "PGRST102", "Empty or invalid json");
  }

  if (method == "GET") {
    std::vector<json> found;
    for (const json& r : t.rows) {
      if (selected(r, q)) found.push_back(r);
    }
    // Sorts by the last column first. As each sort is stable, ties in an earlier column keep the
    // order of the later ones: "order=a,b.desc" sorts by b descending, then by a, leaving b
    // descending within equal a.
    for (auto o = q.order.rbegin(); o != q.order.rend(); ++o) {
      const auto& [column, desc] = *o;
      std::stable_sort(found.begin(), found.end(), [&](const json& a, const json& b) {
        const json va = a.value(column, json(nullptr));
        const json vb = b.value(column, json(nullptr));
        return desc ? vb < va : va < vb;
      });
    }
    // The limit applies after filtering and sorting, and columns are dropped only afterwards, so a
    // query may order by a column it does not select.
    if (q.limit && found.size() > *q.limit) found.resize(*q.limit);
    return json_reply(200, project_all(found, q));
  }

  if (method == "POST") {
    const bool merge = prefers(prefer, "resolution=merge-duplicates");
    const std::vector<std::string> key =
        !q.on_conflict.empty() ? q.on_conflict : std::vector<std::string>{"id"};
    std::vector<json> written;
    const json list = input.is_array() ? input : json::array({input});
    for (const json& row : list) {
      if (!row.is_object()) return error_reply(400, "PGRST102", "Empty or invalid json");
      // An upsert looks for a row equal on the on_conflict columns ("id" by default), a plain
      // insert for one equal on the table's unique columns. The search runs anew for each row,
      // because push_back may invalidate iterators and because rows written earlier in the same
      // request count as existing.
      auto existing = std::find_if(t.rows.begin(), t.rows.end(), [&](const json& r) {
        return same_on(r, row, merge ? key : t.unique);
      });
      if (existing != t.rows.end() && merge) {
        // Overwrites only the fields the new row carries; the others, the id among them, stay as
        // stored.
        existing->update(row);
        written.push_back(*existing);
      } else if (existing != t.rows.end()) {
        return error_reply(
            409, "23505",
            fmt::format("duplicate key value violates unique constraint \"{}_key\"", table));
      } else {
        t.rows.push_back(with_id(row));
        written.push_back(t.rows.back());
      }
    }
    return representation ? json_reply(201, project_all(written, q)) : empty_reply(201);
  }

  if (method == "PATCH") {
    if (!input.is_object()) return error_reply(400, "PGRST102", "Empty or invalid json");
    std::vector<json> written;
    for (json& r : t.rows) {
      if (!selected(r, q)) continue;
      r.update(input);
      // Copied after the update, so the reply shows the new values even if the row no longer
      // matches the filter.
      written.push_back(r);
    }
    return representation ? json_reply(200, project_all(written, q)) : empty_reply(204);
  }

  if (method == "DELETE") {
    std::vector<json> removed;
    std::vector<json> kept;
    // Each row moves to exactly one of the two lists in its old order; `selected` has read it
    // before push_back moves it out.
    for (json& r : t.rows) (selected(r, q) ? removed : kept).push_back(std::move(r));
    t.rows = std::move(kept);
    return representation ? json_reply(200, project_all(removed, q)) : empty_reply(204);
  }
  return error_reply(405, "PGRST117", fmt::format("Unsupported HTTP method: {}", method));
}

}  // namespace hub::testing
