/*
 * Runs the session layer against a real SQLite file below a temporary root and checks the result
 * from outside as well: with the system's sqlite3 tool, with stat and in the log text. The fixture
 * only works out the path, so a store exists once a test opens a session or writes a file there
 * itself. Several tests change or remove the file between sessions, or under an open one, to drive
 * version handling, busy retries and repair. The last test and the one for the WHERE clause need
 * no session.
 */
#include "prefstore/lud_session.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/child_process.h"
#include "prefstore/logger.h"
#include "prefstore/store_locker_test.h"
#include "testing/temp_root.h"

namespace {

using namespace lun;

class LudSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests look for messages in the log, so the level is set before any session opens.
    Logger::getInstance()->setLevel(6, "LUN", nullptr);
    path = root.dir() + "/store/lun.db";
  }
  std::string LogText() {
    return testing_support::ReadFile(Logger::getInstance()->sink()->GetFilePath());
  }
  // The database as the system's sqlite3 tool shows it.
  std::string Tool(const std::string& command) {
    // Starting at -1 keeps a tool that never ran from passing as exit code 0. The checks are
    // EXPECT because gtest's fatal ASSERT cannot be used in a function that returns a value.
    int status = -1;
    std::string out;
    EXPECT_TRUE(platform::RunTool("/usr/bin/sqlite3", {path, command}, &status, &out));
    EXPECT_EQ(status, 0) << out;
    return out;
  }
  // A caller that leaves out status cannot tell a failed read from an empty result, so tests that
  // expect an error pass it.
  std::vector<lunData> Get(LudSession& s, const std::vector<std::string>& columns,
                           const std::string& d, const std::string& sd, const std::string& k,
                           int* status = nullptr) {
    std::vector<lunData> records;
    int st = lud_getRecordsWithFields(&s, columns, d, sd, k, records);
    if (status) *status = st;
    return records;
  }

  // The busy test works out its lower time bound from this 40 and 10; change them together.
  testing_support::TempRoot root{{"prefstore_busy_timeout_ms", "40"},
                                 {"prefstore_busy_wait_ms", "10"}};
  std::string path;
};

// The first session lives in a scope of its own, so it is gone before the tool reads the file and
// before the second open.
TEST_F(LudSessionTest, NewStoreHasTheSchemaAndVersionRowsAndIsTheUsersAlone) {
  {
    LudSession s;
    ASSERT_EQ(lud_openSession(&s, path), kLudOk);
    EXPECT_TRUE(lud_isSessionOpen(&s));
  }
  std::string schema = Tool(".schema");
  EXPECT_NE(schema.find("CREATE TABLE lun_data ( domain varchar(25), subDomain varchar(25), key "
                        "varchar(100), value TEXT, PRIMARY KEY (domain, subDomain, key) );"),
            std::string::npos)
      << schema;
  EXPECT_NE(schema.find("CREATE TABLE lun_meta ( key varchar(25), value TEXT, constraint pk "
                        "PRIMARY KEY (key) )"),
            std::string::npos)
      << schema;
  EXPECT_EQ(Tool("SELECT key, value FROM lun_meta ORDER BY key"),
            "schema_compatibility_version|1\nschema_version|1\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permission bits to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((root.dir() + "/store").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second open takes the version path.
  chmod(path.c_str(), 0644);
  // The mode was widened to 0644 just before, so the 0600 found below must come from this open and
  // is not left over from the first one.
  LudSession again;
  ASSERT_EQ(lud_openSession(&again, path), kLudOk);
  EXPECT_NE(LogText().find("Schema version and schema compatibility version are same or greater"),
            std::string::npos);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "an existing file is made the user's again";
}

// Three ways to fall short of version 1: a lower number, no rows at all, and rows whose value is
// NULL. None of them may keep the store from opening.
TEST_F(LudSessionTest, OlderOrMissingVersionsStillOpen) {
  for (const char* change : {"UPDATE lun_meta SET value='0' WHERE key='schema_version'",
                             "DELETE FROM lun_meta", "UPDATE lun_meta SET value=NULL"}) {
    // Each round starts from a fresh store; otherwise a change would act on rows that the round
    // before had already altered or deleted.
    unlink(path.c_str());
    {
      LudSession s;
      ASSERT_EQ(lud_openSession(&s, path), kLudOk);
    }
    Tool(change);
    // The log keeps growing over the rounds. Searching from this offset finds only what the next
    // open writes; without it, rounds two and three would match the message of round one.
    size_t before = LogText().size();
    LudSession s;
    EXPECT_EQ(lud_openSession(&s, path), kLudOk) << change;
    EXPECT_NE(LogText().find("Db version is less than the version expected", before),
              std::string::npos)
        << change;
  }
}

// A block of 'g' lacks the header SQLite expects at the start of a file. The write and the two
// version rows show that a complete new store took its place.
TEST_F(LudSessionTest, AFileThatIsNoDatabaseIsReplaced) {
  testing_support::WriteFile(path, std::string(4096, 'g'));
  LudSession s;
  ASSERT_EQ(lud_openSession(&s, path), kLudOk);
  EXPECT_EQ(lud_setValueWithFields(&s, "D", "S", "K", "V"), kLudOk);
  EXPECT_NE(LogText().find("Deleted lun.db file with incorrect permissions now recreating one"),
            std::string::npos);
  EXPECT_EQ(Tool("SELECT count(*) FROM lun_meta"), "2\n");
}

TEST_F(LudSessionTest, RecordsAreWrittenReadAndDeletedByTheirFields) {
  LudSession s;
  ASSERT_EQ(lud_openSession(&s, path), kLudOk);
  // The rows cover a shared subdomain, an empty value and a domain full of quotes and SQL. The
  // last one reads back unchanged only if texts are bound and not pasted into the statement.
  struct Row {
    const char* d;
    const char* sd;
    const char* k;
    const char* v;
  } rows[] = {{"Tesk", "ProxyCredentials", "ProxyUsername", "AB12"},
              {"Tesk", "ProxyCredentials", "ProxyPassword", "CD34"},
              {"Tesk", "Other", "ProxyUsername", ""},
              {"O'Brien\"; DROP TABLE lun_data; --", "x", "y", "z"}};
  for (const auto& r : rows) ASSERT_EQ(lud_setValueWithFields(&s, r.d, r.sd, r.k, r.v), kLudOk);
  // Insert or replace: the same fields keep one record.
  ASSERT_EQ(lud_setValueWithFields(&s, "Tesk", "ProxyCredentials", "ProxyPassword", "EF56"), kLudOk);

  // An empty field puts no condition on the query, so three empty fields return all four records.
  // A record's key stays empty unless the key column is asked for, hence "=EF56". An empty column
  // list and a column that smuggles in SQL are refused.
  struct Query {
    std::vector<std::string> columns;
    std::string d, sd, k;
    int status;
    std::vector<std::string> values;  // "key=value" of each record, sorted
  } queries[] = {
      {{"value"}, "Tesk", "ProxyCredentials", "ProxyPassword", kLudOk, {"=EF56"}},
      {{"key", "value"}, "Tesk", "ProxyCredentials", "", kLudOk,
       {"ProxyUsername=AB12", "ProxyPassword=EF56"}},
      {{"value"}, "Tesk", "Other", "ProxyUsername", kLudOk, {"="}},
      {{"value"}, "", "", "", kLudOk, {"=AB12", "=EF56", "=", "=z"}},
      {{"value"}, "O'Brien\"; DROP TABLE lun_data; --", "", "", kLudOk, {"=z"}},
      {{"value"}, "Tesk", "Nothing", "", kLudOk, {}},
      {{}, "Tesk", "", "", kLudErrInvalidArgs, {}},
      {{"value FROM lun_meta --"}, "", "", "", kLudErrInvalidArgs, {}},
  };
  for (const auto& q : queries) {
    int status = -1;
    auto records = Get(s, q.columns, q.d, q.sd, q.k, &status);
    EXPECT_EQ(status, q.status) << q.d << "/" << q.sd << "/" << q.k;
    std::vector<std::string> got;
    for (const auto& r : records) got.push_back(r.key + "=" + r.value);
    // Both sides are sorted because the queries promise no order.
    std::sort(got.begin(), got.end());
    auto want = q.values;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << q.d << "/" << q.sd << "/" << q.k;
  }

  // A gap in the fields is refused: a key without its subdomain deletes nothing. Leaving out just
  // the key is allowed and removes both ProxyCredentials records, while the one under Other stays.
  EXPECT_EQ(lud_deleteRecordWithFields(&s, "Tesk", "", "ProxyUsername"), kLudErrInvalidArgs);
  EXPECT_EQ(lud_deleteRecordWithFields(&s, "Tesk", "ProxyCredentials", ""), kLudOk);
  EXPECT_TRUE(Get(s, {"value"}, "Tesk", "ProxyCredentials", "").empty());
  EXPECT_EQ(Get(s, {"value"}, "Tesk", "Other", "").size(), 1u);
  EXPECT_EQ(lud_setValueWithFields(&s, "", "S", "K", "V"), kLudErrInvalidArgs);
}

// The order of the bound texts must follow the order of the question marks. With an empty domain
// the clause starts at subDomain, with no stray AND, and K' is passed on without escaping.
TEST(LudWhereClauseTest, OneBoundConditionPerField) {
  testing_support::TempRoot root;
  struct Case {
    std::string d, sd, k, clause;
    std::vector<std::string> binds;
  } cases[] = {
      {"", "", "", "", {}},
      {"D", "", "", " WHERE domain = ?", {"D"}},
      {"D", "S", "K", " WHERE domain = ? AND subDomain = ? AND key = ?", {"D", "S", "K"}},
      {"", "S", "K'", " WHERE subDomain = ? AND key = ?", {"S", "K'"}},
  };
  for (const auto& c : cases) {
    std::string statement = "SELECT value FROM lun_data";
    std::vector<std::string> binds;
    lud_buildWhereClause(c.d, c.sd, c.k, statement, binds);
    EXPECT_EQ(statement, "SELECT value FROM lun_data" + c.clause);
    EXPECT_EQ(binds, c.binds);
  }
}

TEST_F(LudSessionTest, ABusyDatabaseIsRetriedAndThenReportedNeverDeleted) {
  LudSession s;
  ASSERT_EQ(lud_openSession(&s, path), kLudOk);
  ASSERT_EQ(lud_setValueWithFields(&s, "D", "S", "K", "before"), kLudOk);
  {
    // The lock lasts until the end of this block; the read after it needs the lock gone.
    lun_testing::Locker locker(path);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lud_setValueWithFields(&s, "D", "S", "K", "during"), kLudErrBusy);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    // Six runs, each waiting out SQLite's time-out and then the retry wait.
    EXPECT_GE(ms, 6 * (40 + 10) - 20);
    int status = -1;
    Get(s, {"value"}, "D", "S", "K", &status);
    EXPECT_EQ(status, kLudErrBusy);

    // Opening while the lock is held fails and leaves the file alone.
    LudSession other;
    EXPECT_EQ(lud_openSession(&other, path), kLudErrBusy);
    EXPECT_FALSE(lud_isSessionOpen(&other));
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
  }
  // The same session works again once the lock is gone, and the old value shows that no retry
  // wrote "during" late.
  auto records = Get(s, {"value"}, "D", "S", "K");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].value, "before");
}

// The write that triggers the repair still returns kLudErrAuth although the file is back, so the
// caller has to run it again. The second loss gives the same code without a new file, so the code
// alone does not tell whether a retry will work.
TEST_F(LudSessionTest, PermissionRepairRunsOncePerProcess) {
  LudSession s;
  ASSERT_EQ(lud_openSession(&s, path), kLudOk);
  // A file taken away under an open connection cannot be written (read-only).
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(lud_setValueWithFields(&s, "D", "S", "K", "V"), kLudErrAuth);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0) << "recreated by the repair";
  ASSERT_TRUE(lud_isSessionOpen(&s));
  EXPECT_EQ(lud_setValueWithFields(&s, "D", "S", "K", "V"), kLudOk);

  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(lud_setValueWithFields(&s, "D", "S", "K", "V2"), kLudErrAuth);
  EXPECT_NE(stat(path.c_str(), &st), 0) << "the second time nothing is recreated";
}

// Recreation is called directly on a healthy store: the session stays open, but the record is lost
// and only the version rows return. Closing twice is harmless, and after closing, recreation is
// refused and does not open a new store.
TEST_F(LudSessionTest, DamagedStoreIsDeletedAndRecreated) {
  LudSession s;
  ASSERT_EQ(lud_openSession(&s, path), kLudOk);
  ASSERT_EQ(lud_setValueWithFields(&s, "D", "S", "K", "V"), kLudOk);
  EXPECT_EQ(lud_consumeRecreatedDB(&s), kLudOk) << "nothing pending";
  EXPECT_EQ(lud_tryDBDeleteRecreate(&s), kLudOk);
  EXPECT_TRUE(lud_isSessionOpen(&s));
  EXPECT_TRUE(Get(s, {"value"}, "D", "S", "K").empty());
  EXPECT_EQ(Tool("SELECT count(*) FROM lun_meta"), "2\n");
  EXPECT_EQ(lud_closeSession(&s), kLudOk);
  EXPECT_EQ(lud_closeSession(&s), kLudOk);
  EXPECT_EQ(lud_tryDBDeleteRecreate(&s), kLudErrNotOpen);
  EXPECT_EQ(lud_setValueWithFields(&s, "D", "S", "K", "V"), kLudErrNotOpen);
}

// The statuses are written as numbers, so this pins the values themselves. Extended SQLite codes
// must map like their primary code, which is the low byte: SQLITE_READONLY_DBMOVED is 1032, or 4 *
// 256 + 8, and 8 is SQLITE_READONLY, so both give 11.
TEST(LudStatusTest, SqliteCodesMap) {
  struct {
    int sqlite, status;
  } cases[] = {{SQLITE_OK, 0},          {SQLITE_ROW, 0},        {SQLITE_DONE, 0},
               {SQLITE_NOMEM, 3},       {SQLITE_IOERR, 4},      {SQLITE_IOERR_READ, 4},
               {SQLITE_FULL, 4},        {SQLITE_CONSTRAINT, 6}, {SQLITE_NOTFOUND, 8},
               {SQLITE_EMPTY, 8},       {SQLITE_PERM, 11},      {SQLITE_READONLY, 11},
               {SQLITE_READONLY_DBMOVED, 11}, {SQLITE_CANTOPEN, 11}, {SQLITE_AUTH, 11},
               {SQLITE_BUSY, 14},       {SQLITE_CORRUPT, 18},   {SQLITE_NOTADB, 18},
               {SQLITE_ERROR, 12},      {SQLITE_MISUSE, 12}};
  for (const auto& c : cases) EXPECT_EQ(lud_mapSqliteCode(c.sqlite), c.status) << c.sqlite;
}

}  // namespace
