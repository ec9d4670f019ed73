// What the database's users in this library share of libpq: a connection with the
// server's defaults, statements with bound parameters, results read as bytes. Included
// by the Linux build's database files only.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace store::pq {

// One query's result; owns the PGresult.
class Rows {
 public:
  explicit Rows(PGresult* r) : r_(r, PQclear) {}
  int Count() const { return PQntuples(r_.get()); }
  bool Null(int row, int col) const { return PQgetisnull(r_.get(), row, col) != 0; }
  std::string Text(int row, int col) const {
    return std::string(PQgetvalue(r_.get(), row, col),
                       static_cast<std::size_t>(PQgetlength(r_.get(), row, col)));
  }
  // A `bytea` column: the bytes as they were stored.
  std::string Bytes(int row, int col) const {
    std::size_t n = 0;
    unsigned char* b =
        PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(r_.get(), row, col)), &n);
    if (b == nullptr) throw std::bad_alloc();
    std::string out(reinterpret_cast<const char*>(b), n);
    PQfreemem(b);
    return out;
  }
  int64_t Int(int row, int col) const { return std::stoll(Text(row, col)); }
  PGresult* Raw() const { return r_.get(); }
  int64_t Affected() const {
    const char* n = PQcmdTuples(r_.get());
    return n[0] == '\0' ? 0 : std::stoll(n);
  }
  bool Ok() const {
    const ExecStatusType st = r_ == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(r_.get());
    return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  }

 private:
  std::unique_ptr<PGresult, void (*)(PGresult*)> r_;
};

// Connects to `uri` (a libpq URI or key=value string; libpq's environment variables and
// password file fill in what it leaves out) with this server's timeouts and name.
inline PGconn* Connect(const std::string& uri) {
  // The URI comes last, so that whatever it names wins over these defaults.
  const char* keys[] = {"connect_timeout",
                        "keepalives_idle",
                        "keepalives_interval",
                        "keepalives_count",
                        "application_name",
                        "dbname",
                        nullptr};
  const char* values[] = {"5", "10", "5", "3", "calvorent-license-server", uri.c_str(), nullptr};
  return PQconnectdbParams(keys, values, 1);
}

// Runs `sql` with `params` in binary form, their type taken from where the statement uses
// them (a `bytea` column, or a cast such as `$1::text`), so their bytes reach the
// database exactly and never become SQL.
inline Rows Exec(PGconn* c, const char* sql, std::span<const std::string_view> params) {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  values.reserve(params.size());
  lengths.reserve(params.size());
  formats.reserve(params.size());
  for (std::string_view p : params) {
    // A null pointer would bind NULL: an empty value is bound as empty.
    values.push_back(p.data() != nullptr ? p.data() : "");
    lengths.push_back(static_cast<int>(p.size()));
    formats.push_back(1);
  }
  return Rows(PQexecParams(c, sql, static_cast<int>(values.size()), nullptr, values.data(),
                           lengths.data(), formats.data(), 0));
}

// The text of a failed statement (or of the connection's last error), without its line end.
inline std::string ErrorText(PGconn* c, const Rows& r) {
  std::string text = r.Raw() != nullptr && PQresultErrorMessage(r.Raw())[0] != '\0'
                         ? PQresultErrorMessage(r.Raw())
                         : PQerrorMessage(c);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

}  // namespace store::pq
