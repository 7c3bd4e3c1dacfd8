// The record layer: the store's records in one SQLite file, "lun.db", keyed
// by domain, subdomain and key, with busy retries and the repairs of a file
// that cannot be used.
#pragma once

#include <string>
#include <vector>

struct sqlite3;

namespace lun {

enum LudStatus {
  kLudOk = 0,
  kLudErrNotOpen = 1,
  kLudErrNoMemory = 3,
  kLudErrIO = 4,
  kLudErrConstraint = 6,
  kLudErrNotFound = 8,
  kLudErrInvalidArgs = 10,
  kLudErrAuth = 11,
  kLudErrGeneral = 12,
  kLudErrBusy = 14,
  kLudErrNoFile = 17,
  kLudErrCorrupt = 18,
  kLudErrTransaction = 19,
};

// SQLite's result code (primary or extended) as a status of this layer.
int lud_mapSqliteCode(int code);

struct LudSession {
  sqlite3* handle = nullptr;
  std::string databasePath;
  bool recreatePending = false;

  LudSession() = default;
  ~LudSession();
  LudSession(const LudSession&) = delete;
  LudSession& operator=(const LudSession&) = delete;
};

struct lunData {
  std::string domain, subDomain, key, value;
};

int lud_openSession(LudSession* session, const std::string& path);
int lud_initDbWithPath(LudSession* session, const std::string& path, bool create);
int lud_createUpdateDb(LudSession* session);
int lud_createLUDSchema(LudSession* session);
int lud_updateLUDSchema(LudSession* session);
int lud_getLudSchemaVersion(LudSession* session, std::string& schemaVersion,
                            std::string& compatibilityVersion);
int lud_beginTransaction(LudSession* session, const std::string& name);
int lud_rollbackTransaction(LudSession* session, const std::string& name);
int lud_endTransaction(LudSession* session, const std::string& name);
int lud_setValueWithFields(LudSession* session, const std::string& domain,
                           const std::string& subDomain, const std::string& key,
                           const std::string& value);
// Columns only from domain, subDomain, key, value.
int lud_getRecordsWithFields(LudSession* session, const std::vector<std::string>& columns,
                             const std::string& domain, const std::string& subDomain,
                             const std::string& key, std::vector<lunData>& records);
int lud_deleteRecordWithFields(LudSession* session, const std::string& domain,
                               const std::string& subDomain, const std::string& key);
int lud_closeSession(LudSession* session);
bool lud_isSessionOpen(const LudSession* session);
int lud_tryDBDeleteRecreate(LudSession* session);
int lud_consumeRecreatedDB(LudSession* session);
int lud_probeWithDummyRecord(LudSession* session);

// Every value goes in as a bound parameter (`binds`, in order of the "?").
int executeGeneralSQLQuery(sqlite3* db, const std::string& statement, std::string& out,
                           const std::vector<std::string>& binds = {});
int executeLunDataSQLQuery(sqlite3* db, const std::string& statement,
                           std::vector<lunData>& records,
                           const std::vector<std::string>& binds = {});
// Appends " WHERE ..." with one "column = ?" per non-empty field and adds
// the fields to `binds`.
void lud_buildWhereClause(const std::string& domain, const std::string& subDomain,
                          const std::string& key, std::string& statement,
                          std::vector<std::string>& binds);

}  // namespace lun
