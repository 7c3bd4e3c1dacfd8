/*
 * Keeps records in an SQLite file and repairs or replaces the file when it cannot be used. Opening
 * checks or creates the file, sets the busy timeout, then builds the schema or reads its version.
 * Reads and writes build a statement with bound values and pass through one runner that retries
 * while the database is busy; writes are also wrapped in a transaction. The open connection lives
 * in the session's handle, and most calls fail with kLudErrNotOpen while that is null. SQLite
 * codes are turned into the layer's own statuses, and these decide whether a file may be deleted.
 */
#include "prefstore/lud_session.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/safe_fs.h"
#include "platform/settings.h"
#include "prefstore/logger.h"
#include "prefstore/native_utils.h"
#include "util/string_utils.h"

namespace lun {
namespace {

constexpr const char* kModule = "LUN";
// Attempts for a statement or a close. With the default settings a statement that stays busy can
// hold the caller for up to about 15 seconds: six runs of 2000 ms in SQLite's own timeout, each
// followed by a 500 ms sleep.
constexpr int kRuns = 6;
constexpr const char* kCreateDb = "CREATE DB";
constexpr const char* kSetValue = "setValueTransaction";

const char* const kLunDataTable =
    "CREATE TABLE IF NOT EXISTS lun_data ( domain varchar(25), subDomain varchar(25), key "
    "varchar(100), value TEXT, PRIMARY KEY (domain, subDomain, key) );";
const char* const kLunMetaTable =
    "CREATE TABLE IF NOT EXISTS lun_meta ( key varchar(25), value TEXT, constraint pk PRIMARY "
    "KEY (key) )";

// Once per process: the permission repair of a write.
bool gPermissionRepairRun = false;

Logger* Log() { return Logger::getInstance(); }

// Read when a database is opened, so a changed setting reaches only connections opened later.
int BusyTimeoutMs() {
  return static_cast<int>(platform::Settings::Get().Int("prefstore_busy_timeout_ms", 2000));
}

// Sleeps on the calling thread, so callers of this layer block for as long as the retries last.
void BusyWait() {
  int64_t ms = platform::Settings::Get().Int("prefstore_busy_wait_ms", 500);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Only a file that is not a database or is damaged, or one SQLite may not
// use, is replaced; a busy, failing or full disk never costs the user data.
bool FileNeedsReplacing(int status) { return status == kLudErrCorrupt || status == kLudErrAuth; }

bool DeleteFile(const std::string& path) { return utilDeleteFileIfExitsAtPath(&path); }

// One statement, run until done, each row handed to `row`. Busy runs are
// repeated; `startRun` clears what an earlier run gathered.
int Run(sqlite3* db, const std::string& statement, const std::vector<std::string>& binds,
        const std::function<void()>& startRun, const std::function<void(sqlite3_stmt*)>& row,
        int* sqliteCode, std::string* message) {
  int rc = SQLITE_OK;
  for (int run = 0; run < kRuns; ++run) {
    // A run can hand over some rows and then turn busy. Without this reset the next run would
    // deliver those rows a second time.
    startRun();
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(db, statement.c_str(), -1, &stmt, nullptr);
    // SQLite gives OK and a null statement for text that holds only blanks or a comment; that
    // counts as success with no rows.
    if (rc == SQLITE_OK && stmt) {
      for (size_t i = 0; i < binds.size() && rc == SQLITE_OK; ++i) {
        // SQLite numbers parameters from 1, hence i + 1. SQLITE_TRANSIENT makes it take its own
        // copy, and the explicit size keeps text with a zero byte whole.
        rc = sqlite3_bind_text(stmt, static_cast<int>(i + 1), binds[i].data(),
                               static_cast<int>(binds[i].size()), SQLITE_TRANSIENT);
      }
      // The first pass enters with the OK of the binds, later ones with ROW. DONE or an error ends
      // the loop, and a failed bind skips it.
      while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) row(stmt);
      }
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
    // Taken before anything else is called on the connection, since a later call can replace the
    // message.
    if (rc != SQLITE_OK) *message = sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    // Only the low byte holds the primary code. SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5,
    // which is SQLITE_BUSY, so extended busy codes are retried too. Success and other errors leave
    // at once.
    if ((rc & 0xff) != SQLITE_BUSY) break;
    BusyWait();
  }
  *sqliteCode = rc;
  // The caller gets the mapped status, while the full SQLite code goes out through sqliteCode for
  // the log lines.
  return lud_mapSqliteCode(rc);
}

std::string ColumnText(sqlite3_stmt* stmt, int i) {
  const unsigned char* text = sqlite3_column_text(stmt, i);
  if (!text) return "";  // NULL, only in a damaged table
  // The length is asked for after the text, so it counts the bytes of that same UTF-8 form, and a
  // zero byte inside the value does not cut it.
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
}

int Transaction(LudSession* session, const char* verb, const std::string& name) {
  if (!session || !session->handle) {
    Log()->warn(kModule, "LUN db is not initialized in lud_beginTransaction");
    return kLudErrNotOpen;
  }
  if (name.empty()) {
    Log()->warn(kModule, "Invalid arguments to lud begin transaction");
    return kLudErrInvalidArgs;
  }
  std::string out;
  // The double quotes make the name one identifier even with a space in it: "CREATE DB" gives
  // BEGIN TRANSACTION "CREATE DB". The name becomes part of the SQL text, as a bound parameter is
  // not possible here.
  return executeGeneralSQLQuery(session->handle, std::string(verb) + "\"" + name + "\"", out);
}

// Leaves the session without a handle whatever the close returns, so a failed open is afterwards
// seen as not open.
void CloseHandle(LudSession* session, const char* failureLine) {
  if (sqlite3_close(session->handle) != SQLITE_OK && failureLine) {
    Log()->warn(kModule, "%s", failureLine);
  }
  session->handle = nullptr;
}

// The transaction around one write or delete, and its lines.
int BeginWrite(LudSession* session, const char* op) {
  int status = lud_beginTransaction(session, kSetValue);
  if (status == kLudOk) return kLudOk;
  Log()->error(kModule, "Failed in begin set transaction in %s with error as : %d", op, status);
  // Whatever stopped the begin, the caller sees this one status; the actual cause is only in the
  // log line.
  return kLudErrTransaction;
}

int FinishWrite(LudSession* session, int status, const char* op) {
  if (status != kLudOk) {
    Log()->error(kModule, "Failed in setting value for key in %s with error as : %d", op, status);
    // SQLite may already have rolled back by itself after some errors, such as a full disk, and
    // then this fails. It is therefore only logged, and the caller gets the error of the write.
    if (lud_rollbackTransaction(session, kSetValue) != kLudOk) {
      Log()->error(kModule, "Failed in rollback set transaction in %s", op);
    }
    return status;
  }
  status = lud_endTransaction(session, kSetValue);
  if (status != kLudOk) {
    Log()->error(kModule, "Failed in end set transaction in %s with error: %d", op, status);
    // A commit that fails, for instance because the database is busy, can leave the transaction
    // open, and the next BEGIN on this connection would then be refused.
    lud_rollbackTransaction(session, kSetValue);
    return kLudErrTransaction;
  }
  return kLudOk;
}

// Column names cannot be bound as parameters and go into the SQL as text, so only these exact,
// case-sensitive names are let through.
bool AllowedColumn(const std::string& c) {
  return c == "domain" || c == "subDomain" || c == "key" || c == "value";
}

}  // namespace

int lud_mapSqliteCode(int code) {
  // Extended codes carry the primary one in the low byte: SQLITE_IOERR_WRITE is 778, and 778 &
  // 0xff is 10, SQLITE_IOERR.
  switch (code & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return kLudOk;
    case SQLITE_NOMEM:
      return kLudErrNoMemory;
    case SQLITE_IOERR:
    case SQLITE_FULL:
      return kLudErrIO;
    case SQLITE_CONSTRAINT:
      return kLudErrConstraint;
    case SQLITE_NOTFOUND:
    case SQLITE_EMPTY:
      return kLudErrNotFound;
    // Take care when moving a code into this group or the corrupt one: FileNeedsReplacing accepts
    // both, so the file is then deleted along with its records.
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH:
      return kLudErrAuth;
    case SQLITE_BUSY:
      return kLudErrBusy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return kLudErrCorrupt;
    default:
      return kLudErrGeneral;
  }
}

LudSession::~LudSession() {
  // On failure lud_closeSession leaves the handle set, which is what the next test looks for.
  if (handle) lud_closeSession(this);
  if (handle) {
    sqlite3_close_v2(handle);  // closes once its statements are done
    handle = nullptr;
  }
}

int executeGeneralSQLQuery(sqlite3* db, const std::string& statement, std::string& out,
                           const std::vector<std::string>& binds) {
  if (!db || statement.empty()) return kLudErrInvalidArgs;
  // Each column of each row overwrites out, so the last column of the last row remains. With no
  // rows, out keeps what the caller put in, and a busy run is undone by going back to this copy.
  std::string before = out, message;
  int code = 0;
  int status = Run(
      db, statement, binds, [&] { out = before; },
      [&](sqlite3_stmt* stmt) {
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) out = ColumnText(stmt, i);
      },
      &code, &message);
  if (status != kLudOk) {
    Log()->warn(kModule, "Error could not executeGeneralSQLQuery. error :%d errorMsg: %s", code,
                message.c_str());
    Log()->warn(kModule, "Sql Query Failed %s.", statement.c_str());
  }
  return status;
}

int executeLunDataSQLQuery(sqlite3* db, const std::string& statement,
                           std::vector<lunData>& records, const std::vector<std::string>& binds) {
  if (!db || statement.empty()) {
    Log()->warn(kModule, "Invalid arguments to executeLunDataSQLQuery");
    return kLudErrInvalidArgs;
  }
  // Rows are collected here and appended to the caller's list only after success, so a failed
  // query leaves records as they were.
  std::vector<lunData> gathered;
  std::string message;
  int code = 0;
  int status = Run(
      db, statement, binds, [&] { gathered.clear(); },
      [&](sqlite3_stmt* stmt) {
        int n = sqlite3_column_count(stmt);
        if (n <= 0 || !sqlite3_column_name(stmt, 0)) {
          Log()->warn(kModule, "Invalid arguments to sqlLunDataCallback");
          return;
        }
        lunData record;
        bool took = false;
        for (int i = 0; i < n; ++i) {
          const char* name = sqlite3_column_name(stmt, i);
          // A NULL column is passed over, and its field stays empty, just like a field that was
          // not selected.
          if (!name || sqlite3_column_type(stmt, i) == SQLITE_NULL) continue;
          std::string column = name;
          // Fields are found by column name, so the order of the columns in the SELECT does not
          // matter.
          std::string* field = column == "domain"      ? &record.domain
                               : column == "subDomain" ? &record.subDomain
                               : column == "key"       ? &record.key
                               : column == "value"     ? &record.value
                                                       : nullptr;
          if (!field) continue;
          *field = ColumnText(stmt, i);
          took = true;
        }
        if (took) gathered.push_back(record);
      },
      &code, &message);
  if (status != kLudOk) {
    Log()->warn(kModule, "Error could not executeGeneralSQLQuery. error :%d errorMsg:%s", code,
                message.c_str());
    Log()->warn(kModule, "Sql Query Failed %s.", statement.c_str());
    return status;
  }
  records.insert(records.end(), gathered.begin(), gathered.end());
  return status;
}

void lud_buildWhereClause(const std::string& domain, const std::string& subDomain,
                          const std::string& key, std::string& statement,
                          std::vector<std::string>& binds) {
  // The statement then stays without a filter, so a SELECT built with it returns the whole table.
  if (domain.empty() && subDomain.empty() && key.empty()) {
    Log()->debug(kModule, "since all where clauses are empty, not required to create where clause");
    return;
  }
  // The joiner turns from WHERE to AND after the first field used. Domain "a" and key "k" with no
  // subdomain give " WHERE domain = ? AND key = ?" and the binds a, k.
  const char* joiner = " WHERE ";
  const std::pair<const char*, const std::string*> fields[] = {
      {"domain", &domain}, {"subDomain", &subDomain}, {"key", &key}};
  for (const auto& [column, value] : fields) {
    if (value->empty()) continue;
    statement += joiner;
    statement += column;
    statement += " = ?";
    binds.push_back(*value);
    joiner = " AND ";
  }
}

int lud_openSession(LudSession* session, const std::string& path) {
  if (!session) return kLudErrInvalidArgs;
  // An open session is kept as it is and the path is not compared; to use another file, close the
  // session first.
  if (session->handle) {
    Log()->info(kModule, "LUN db session is already initialized in lud_openSession");
    return kLudOk;
  }
  int status;
  if (utilFileExistsAtPath(&path)) {
    // Comes before the open so that wrong attributes can be put right first, without replacing the
    // file.
    setFileAttributesToDefault(&path);
    status = lud_initDbWithPath(session, path, false);
  } else {
    status = lud_initDbWithPath(session, path, true);
  }
  // Busy, I/O and similar errors end here with the file kept. Only a corrupt or refused file goes
  // on to be deleted.
  if (status == kLudOk || !FileNeedsReplacing(status)) return status;
  if (!DeleteFile(path)) return status;
  Log()->info(kModule,
              "Deleted lun.db file with incorrect permissions now recreating one with default "
              "permissions");
  // The one second attempt, on a new empty file; its status is final.
  return lud_initDbWithPath(session, path, true);
}

int lud_initDbWithPath(LudSession* session, const std::string& path, bool create) {
  if (!session || path.empty()) return kLudErrInvalidArgs;
  // An older connection is closed first. If it cannot be closed, its handle must not be
  // overwritten, so the call stops with kLudErrBusy.
  if (session->handle) lud_closeSession(session);
  if (session->handle) return kLudErrBusy;
  bool exists = utilFileExistsAtPath(&path);
  // The create flag matters only for a missing file; one that exists is opened either way.
  if (!exists && !create) return kLudErrNoFile;
  if (!exists) {
    std::string folder = path;
    if (!utilGetParentFolder(&folder)) {
      Log()->error(kModule, "Failed in removing db name from its path");
      return kLudErrNoFile;
    }
    if (!utilCreateDirectoryPath(&folder)) {
      Log()->error(kModule, "Failed in directory creation at path");
      return kLudErrNoFile;
    }
    // Made here, exclusively and for the user alone, before SQLite opens it.
    int fd = platform::OpenFileNoFollow(path, O_RDWR | O_CREAT, 0600, static_cast<uid_t>(-1),
                                        static_cast<gid_t>(-1));
    // Only the file itself was wanted, as SQLite opens the path on its own. A failed creation is
    // not reported here, because the open below gives the result that counts.
    if (fd >= 0) close(fd);
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK) {
    int status = lud_mapSqliteCode(rc);
    // SQLite usually hands back a connection even when the open fails, and it must still be
    // closed. The message is read before that; a null db leaves only the general text for the
    // code.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close(db);
    if (FileNeedsReplacing(status)) DeleteFile(path);
    Log()->warn(kModule, "Failed in opening lun database error:%d  errorMsg:%s", rc,
                message.c_str());
    return status;
  }
  if (sqlite3_busy_timeout(db, BusyTimeoutMs()) != SQLITE_OK) {
    Log()->warn(kModule, "Failed in setting timeout for the database");
  }
  // Set before the schema step, which reaches the database through the session.
  session->handle = db;
  // Opening does not read the file's content, so a damaged file or one that is no database
  // normally shows up in the first query made here. That is why the failure branch below checks
  // for replacement as well.
  int status = lud_createUpdateDb(session);
  if (status != kLudOk) {
    CloseHandle(session, "Failed in closing sqlite db in lud_initDbWithPath");
    if (FileNeedsReplacing(status)) DeleteFile(path);
    return status;
  }
  // Stored only after success. Later repairs delete and recreate the file at this path.
  session->databasePath = path;
  return kLudOk;
}

int lud_createUpdateDb(LudSession* session) {
  if (!session || !session->handle) {
    Log()->warn(kModule, "LUN db is not initialized in lud_createUpdateDb");
    return kLudErrNotOpen;
  }
  std::string count;
  // A new file has no entries in sqlite_master, so "0" means that the schema has to be built.
  int status = executeGeneralSQLQuery(session->handle, "select count(*) from sqlite_master", count);
  if (status != kLudOk) {
    Log()->warn(kModule, "Failed in looking for lun_data table");
    return status;
  }
  // One table or index of any kind is enough to count as existing. If lun_meta is not among them,
  // reading the version fails with SQLITE_ERROR, which maps to kLudErrGeneral, and the file is not
  // deleted.
  return count == "0" ? lud_createLUDSchema(session) : lud_updateLUDSchema(session);
}

int lud_createLUDSchema(LudSession* session) {
  if (!session || !session->handle) {
    Log()->warn(kModule, "LUN db is not initialized in lud_createLUDSchema");
    return kLudErrNotOpen;
  }
  // Both tables and both version rows are made in one transaction. Otherwise a stop halfway would
  // leave a file that is no longer empty, and the next open would not build the rest.
  int status = lud_beginTransaction(session, kCreateDb);
  if (status != kLudOk) {
    Log()->warn(kModule, "Failed in begin db create transaction");
    lud_rollbackTransaction(session, kCreateDb);
    return status;
  }
  std::string out;
  status = executeGeneralSQLQuery(session->handle, kLunDataTable, out);
  if (status != kLudOk) {
    Log()->warn(kModule, "Failed in create lun_data table creation");
    lud_rollbackTransaction(session, kCreateDb);
    return status;
  }
  status = executeGeneralSQLQuery(session->handle, kLunMetaTable, out);
  if (status != kLudOk) {
    Log()->warn(kModule, "Failed in create lun_meta table creation");
    lud_rollbackTransaction(session, kCreateDb);
    return status;
  }
  // The key is the primary key of lun_meta, so REPLACE overwrites a version row that is already
  // there.
  const char* insert = "INSERT OR REPLACE INTO lun_meta (key, value) VALUES (?, ?)";
  status = executeGeneralSQLQuery(session->handle, insert, out, {"schema_version", "1"});
  if (status == kLudOk) {
    status = executeGeneralSQLQuery(session->handle, insert, out,
                                    {"schema_compatibility_version", "1"});
  }
  if (status != kLudOk) {
    // No half-made store: the tables go with the failed rows.
    lud_rollbackTransaction(session, kCreateDb);
    return status;
  }
  int end = lud_endTransaction(session, kCreateDb);
  if (end != kLudOk) {
    Log()->warn(kModule, "Failed in end lun db creation");
    lud_rollbackTransaction(session, kCreateDb);
    return end;
  }
  return kLudOk;
}

int lud_getLudSchemaVersion(LudSession* session, std::string& schemaVersion,
                            std::string& compatibilityVersion) {
  if (!session || !session->handle) {
    Log()->warn(kModule, "LUN db is not initialized in lud_getLudSchemaVersion");
    return kLudErrNotOpen;
  }
  // A missing row is no error: the status is kLudOk and the string keeps what the caller passed
  // in, so pass empty strings.
  int status = executeGeneralSQLQuery(
      session->handle, "SELECT value FROM lun_meta WHERE key='schema_version'", schemaVersion);
  if (status == kLudOk) {
    status = executeGeneralSQLQuery(
        session->handle, "SELECT value FROM lun_meta WHERE key='schema_compatibility_version'",
        compatibilityVersion);
  }
  return status;
}

int lud_updateLUDSchema(LudSession* session) {
  if (!session || !session->handle) {
    Log()->warn(kModule, "LUN db is not initialized in lud_updateLUDSchema");
    return kLudErrNotOpen;
  }
  std::string schema, compatibility;
  // A failed read ends the open with that status. The values themselves only choose the log line
  // below.
  int status = lud_getLudSchemaVersion(session, schema, compatibility);
  if (status != kLudOk) {
    Log()->warn(kModule, "Failed in retreiving the current db version");
    return status;
  }
  if (StringUtils::utilStringToInt(schema) < 1 || StringUtils::utilStringToInt(compatibility) < 1) {
    Log()->info(kModule,
                "Db version is less than the version expected by library, functionality not "
                "implemented yet");
  } else {
    Log()->info(kModule,
                "Schema version and schema compatibility version are same or greater than "
                "current\n");
  }
  return kLudOk;
}

int lud_beginTransaction(LudSession* session, const std::string& name) {
  return Transaction(session, "BEGIN TRANSACTION ", name);
}

int lud_rollbackTransaction(LudSession* session, const std::string& name) {
  return Transaction(session, "ROLLBACK TRANSACTION ", name);
}

// END TRANSACTION is SQLite's other name for COMMIT, so this is the step that makes the changes
// last.
int lud_endTransaction(LudSession* session, const std::string& name) {
  return Transaction(session, "END TRANSACTION ", name);
}

int lud_getRecordsWithFields(LudSession* session, const std::vector<std::string>& columns,
                             const std::string& domain, const std::string& subDomain,
                             const std::string& key, std::vector<lunData>& records) {
  // An empty list is refused as well, since it would leave nothing between SELECT and FROM.
  bool allowed = !columns.empty();
  for (const auto& c : columns) allowed = allowed && AllowedColumn(c);
  if (!allowed) {
    Log()->warn(kModule, "Invalid arguments to lud_getRecordsWithFields");
    return kLudErrInvalidArgs;
  }
  std::string statement = "SELECT ";
  // The columns key and value give "SELECT key,value FROM lun_data".
  for (size_t i = 0; i < columns.size(); ++i) statement += (i ? "," : "") + columns[i];
  statement += " FROM lun_data";
  std::vector<std::string> binds;
  lud_buildWhereClause(domain, subDomain, key, statement, binds);
  // A session that is missing or closed is passed on as a null handle, so here the caller gets
  // kLudErrInvalidArgs and not kLudErrNotOpen.
  return executeLunDataSQLQuery(session ? session->handle : nullptr, statement, records, binds);
}

int lud_setValueWithFields(LudSession* session, const std::string& domain,
                           const std::string& subDomain, const std::string& key,
                           const std::string& value) {
  if (!session || !session->handle) {
    Log()->warn(kModule, "LUN db is not initialized in lud_setValueWithFields");
    return kLudErrNotOpen;
  }
  // The three parts of the primary key are required, while an empty value is stored like any
  // other.
  if (domain.empty() || subDomain.empty() || key.empty()) {
    Log()->warn(kModule, "Invalid arguments to lud_setValueWithFields");
    return kLudErrInvalidArgs;
  }
  int status = BeginWrite(session, "lud_setValueWithFields");
  if (status != kLudOk) return status;
  std::string out;
  // The primary key covers domain, subdomain and key, so setting the same three again replaces the
  // old value.
  status = executeGeneralSQLQuery(
      session->handle,
      "INSERT OR REPLACE INTO lun_data (domain, subDomain, key, value) VALUES (?, ?, ?, ?)", out,
      {domain, subDomain, key, value});
  // The repair costs all stored records, so it runs at most once per process. A later refusal goes
  // through FinishWrite like other errors.
  if (status == kLudErrAuth && !gPermissionRepairRun) {
    gPermissionRepairRun = true;
    Log()->info(kModule, "Permission issue while setting value in database");
    // Ends the transaction before the connection is closed and the file removed.
    lud_rollbackTransaction(session, kSetValue);
    if (sqlite3_close(session->handle) != SQLITE_OK) {
      Log()->error(kModule, "Failed in closing the database");
      return kLudErrAuth;
    }
    // Must be null before lud_initDbWithPath, which would otherwise try to close the same
    // connection again.
    session->handle = nullptr;
    if (DeleteFile(session->databasePath)) {
      Log()->info(kModule,
                  "Deleted lun.db file with incorrect permissions now recreating one with "
                  "default permissions");
      lud_initDbWithPath(session, session->databasePath, true);
    } else {
      Log()->error(kModule, "Failed in deleting the database file");
    }
    // Returned even when the new file is ready: the value was not written, and the caller has to
    // set it again. If the file could not be reopened, the handle is null and later calls report
    // kLudErrNotOpen.
    return kLudErrAuth;
  }
  return FinishWrite(session, status, "lud_setValueWithFields");
}

int lud_deleteRecordWithFields(LudSession* session, const std::string& domain,
                               const std::string& subDomain, const std::string& key) {
  if (!session || !session->handle) {
    Log()->warn(kModule, "LUN db is not initialized in lud_deleteRecordWithFields");
    return kLudErrNotOpen;
  }
  // Both are required, so one call can remove at most the records of a single subdomain.
  if (domain.empty() || subDomain.empty()) {
    Log()->warn(kModule, "Invalid arguments to lud_deleteRecordWithFields");
    return kLudErrInvalidArgs;
  }
  int status = BeginWrite(session, "lud_deleteRecordWithFields");
  if (status != kLudOk) return status;
  std::string statement = "DELETE FROM lun_data WHERE domain = ? AND subDomain = ?";
  std::vector<std::string> binds = {domain, subDomain};
  // An empty key leaves out the last condition and deletes every record of the subdomain.
  if (!key.empty()) {
    statement += " AND key = ?";
    binds.push_back(key);
  }
  std::string out;
  // A DELETE that matches no row still succeeds, so kLudOk does not prove that the record existed.
  status = executeGeneralSQLQuery(session->handle, statement, out, binds);
  return FinishWrite(session, status, "lud_deleteRecordWithFields");
}

int lud_closeSession(LudSession* session) {
  if (!session || !session->handle) return kLudOk;
  int rc = SQLITE_OK;
  for (int attempt = 0; attempt < kRuns; ++attempt) {
    // sqlite3_close refuses with SQLITE_BUSY while statements are unfinished, and the connection
    // stays usable. That makes it possible to wait and try again.
    rc = sqlite3_close(session->handle);
    if (rc == SQLITE_OK) {
      session->handle = nullptr;
      return kLudOk;
    }
    if ((rc & 0xff) != SQLITE_BUSY) break;
    BusyWait();
  }
  // The handle is kept, so the session still counts as open and the close can be repeated.
  Log()->warn(kModule, "Failed to close lun database with sqliteCloseStatus as %d", rc);
  return lud_mapSqliteCode(rc);
}

bool lud_isSessionOpen(const LudSession* session) { return session && session->handle; }

int lud_tryDBDeleteRecreate(LudSession* session) {
  if (!session || !session->handle) {
    Log()->warn(kModule, "LUN db is not initialized in lud_tryDBDeleteRecreate");
    return kLudErrNotOpen;
  }
  // A failed close does not stop the repair. If the file is then deleted, lud_initDbWithPath tries
  // the close once more and returns kLudErrBusy if that fails too.
  int closed = lud_closeSession(session);
  if (closed != kLudOk) {
    Log()->warn(kModule,
                "LUN db session closing failed in lud_tryDBDeleteRecreate with ludStatus: %d ",
                closed);
  }
  if (DeleteFile(session->databasePath)) {
    Log()->info(kModule, "Deleted corrupted lun.db file successfully in lud_tryDBDeleteRecreate");
    int status = lud_initDbWithPath(session, session->databasePath, true);
    if (status != kLudOk) {
      Log()->info(kModule,
                  "failed in recreating DB after corrupted DB deletion in lud_tryDBDeleteRecreate");
      return status;
    }
    return kLudOk;
  }
  // Leaves the work to a later lud_consumeRecreatedDB. The caller learns of the leftover file from
  // this flag, as the value returned is only the status of the close.
  session->recreatePending = true;
  Log()->info(kModule,
              "Deletion of corrup lun.db file failed in lud_tryDBDeleteRecreate - there might be "
              "other open handles");
  return closed;
}

int lud_consumeRecreatedDB(LudSession* session) {
  if (!session) return kLudErrInvalidArgs;
  if (!session->recreatePending) {
    Log()->trace(kModule,
                 "Sqlite db is already properly initialized so lud_consumeRecreatedDB is a no-op");
    return kLudOk;
  }
  // Opens without creating, then tests by writing, since a file can open well and still refuse a
  // write. The probe needs the handle set by the open, and the flag is cleared only when both
  // succeed.
  if (lud_initDbWithPath(session, session->databasePath, false) == kLudOk &&
      lud_probeWithDummyRecord(session) == kLudOk) {
    session->recreatePending = false;
    return kLudOk;
  }
  Log()->trace(kModule, "failed in lud_initDbWithPath in lud_consumeRecreatedDB");
  return lud_tryDBDeleteRecreate(session);
}

int lud_probeWithDummyRecord(LudSession* session) {
  int status = lud_setValueWithFields(session, "DummyDomain", "DummySubDomain", "DummyKey",
                                      "DummyValue");
  // After a failed set the delete is not tried. A delete that fails can leave the dummy row
  // behind, which the next probe simply overwrites.
  if (status != kLudOk ||
      lud_deleteRecordWithFields(session, "DummyDomain", "DummySubDomain", "DummyKey") != kLudOk) {
    Log()->info(kModule, "Failed to delete dummy record entered in lun.db");
  }
  // This is the status of the set alone; a failed delete is only logged and does not fail the
  // probe.
  return status;
}

}  // namespace lun
