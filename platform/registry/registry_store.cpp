// The registry store over SQLite. One connection per process, guarded by one mutex; other
// processes share the file through SQLite's own locking (write-ahead log, a busy time-out, and a
// transaction around every change so that a key and its parents appear together).
//
// Keys are rows holding their full path as first written and its folded form, which is what
// every lookup compares; the root (the empty path) always exists. Values belong to a key by its
// row id and are matched on their folded name.
#include "registry/registry_store.h"

#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "registry/registry_text.h"

namespace {

// Long enough that a writer in another process always finishes first; the store's
// transactions are a handful of statements.
constexpr int kBusyTimeoutMs = 30000;

struct Store {
    // A library holding a store of its own (the user-mode registry calls) may be unloaded
    // before the process ends: its connection goes with it.
    ~Store()
    {
        if (Db != nullptr)
            sqlite3_close(Db);
    }

    std::mutex Mutex;
    sqlite3* Db = nullptr;
    std::string File;
};

Store& TheStore()
{
    static Store store;
    return store;
}

class Statement {
public:
    Statement(sqlite3* db, const char* sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Ok() const { return stmt_ != nullptr; }
    void Text(int index, const std::string& text)
    {
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void Int(int index, i64 value) { sqlite3_bind_int64(stmt_, index, value); }
    void Blob(int index, const void* data, u32 size)
    {
        // A zero-length value binds as an empty blob, never as NULL.
        static const char kEmpty = 0;
        sqlite3_bind_blob(stmt_, index, size != 0 ? data : &kEmpty, static_cast<int>(size), SQLITE_TRANSIENT);
    }
    int Step() { return stmt_ != nullptr ? sqlite3_step(stmt_) : SQLITE_ERROR; }
    sqlite3_stmt* Raw() { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

bool Exec(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// A transaction that rolls back unless committed. Writers begin IMMEDIATE so that they wait
// for the write lock up front (under the busy time-out) instead of failing on an upgrade.
class Transaction {
public:
    Transaction(sqlite3* db, bool write) : db_(db)
    {
        open_ = Exec(db, write ? "BEGIN IMMEDIATE" : "BEGIN");
    }
    ~Transaction()
    {
        if (open_)
            Exec(db_, "ROLLBACK");
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool Open() const { return open_; }
    bool Commit()
    {
        open_ = !Exec(db_, "COMMIT");
        return !open_;
    }

private:
    sqlite3* db_;
    bool open_;
};

// The components of a key path: '\'-separated, empty components dropped.
std::vector<std::string> SplitKey(const char* key)
{
    std::vector<std::string> parts;
    std::string part;
    for (const char* c = key != nullptr ? key : ""; *c != 0; ++c) {
        if (*c == '\\') {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        } else {
            part.push_back(*c);
        }
    }
    if (!part.empty())
        parts.push_back(part);
    return parts;
}

std::string JoinKey(const std::vector<std::string>& parts, size_t count)
{
    std::string path;
    for (size_t i = 0; i < count; ++i) {
        if (i != 0)
            path.push_back('\\');
        path += parts[i];
    }
    return path;
}

std::string NormalKey(const char* key)
{
    std::vector<std::string> parts = SplitKey(key);
    return JoinKey(parts, parts.size());
}

std::string ValueName(const char* name)
{
    return name != nullptr ? name : "";
}

// The row id of a key, TORV_REG_NO_KEY when it does not exist.
int FindKey(sqlite3* db, const std::string& path, i64* id)
{
    Statement find(db, "SELECT id FROM reg_key WHERE fold = ?1");
    find.Text(1, TorvRegFold(path));
    int rc = find.Step();
    if (rc == SQLITE_ROW) {
        *id = sqlite3_column_int64(find.Raw(), 0);
        return TORV_REG_OK;
    }
    return rc == SQLITE_DONE ? TORV_REG_NO_KEY : TORV_REG_FAILED;
}

// Creates the key and every missing parent; inside a write transaction.
int MakeKey(sqlite3* db, const char* key, i64* id)
{
    std::vector<std::string> parts = SplitKey(key);
    for (size_t count = 1; count <= parts.size(); ++count) {
        std::string path = JoinKey(parts, count);
        Statement insert(db, "INSERT OR IGNORE INTO reg_key (path, fold) VALUES (?1, ?2)");
        insert.Text(1, path);
        insert.Text(2, TorvRegFold(path));
        if (insert.Step() != SQLITE_DONE)
            return TORV_REG_FAILED;
    }
    return FindKey(db, JoinKey(parts, parts.size()), id);
}

bool CreateSchema(sqlite3* db)
{
    Transaction txn(db, true);
    return txn.Open() &&
           Exec(db,
                "CREATE TABLE IF NOT EXISTS reg_key ("
                "  id INTEGER PRIMARY KEY,"
                "  path TEXT NOT NULL,"
                "  fold TEXT NOT NULL UNIQUE);"
                "CREATE TABLE IF NOT EXISTS reg_value ("
                "  key INTEGER NOT NULL,"
                "  name TEXT NOT NULL,"
                "  fold TEXT NOT NULL,"
                "  type INTEGER NOT NULL,"
                "  data BLOB NOT NULL,"
                "  PRIMARY KEY (key, fold));"
                "INSERT OR IGNORE INTO reg_key (path, fold) VALUES ('', '');") &&
           txn.Commit();
}

void CloseLocked(Store& store)
{
    if (store.Db != nullptr)
        sqlite3_close(store.Db);
    store.Db = nullptr;
    store.File.clear();
}

}  // namespace

namespace {

thread_local std::string tOpenFailure;

int FailOpen(sqlite3* db, const char* why)
{
    tOpenFailure = db != nullptr ? sqlite3_errmsg(db) : why;
    sqlite3_close(db);
    return TORV_REG_FAILED;
}

}  // namespace

const char* TorvRegStoreOpenFailure(void)
{
    return tOpenFailure.c_str();
}

int TorvRegStoreOpen(const char* file)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.Mutex);
    CloseLocked(store);
    tOpenFailure.clear();
    if (file == nullptr || *file == 0)
        return FailOpen(nullptr, "no file named");
    // Never through a symbolic link someone put in the store's place.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr) !=
        SQLITE_OK)
        return FailOpen(db, "out of memory");
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // WAL lets readers go on while another process writes; NORMAL sync keeps every committed
    // change across a crash of the process.
    if (!Exec(db, "PRAGMA journal_mode=WAL") || !Exec(db, "PRAGMA synchronous=NORMAL") || !CreateSchema(db))
        return FailOpen(db, "");
    store.Db = db;
    store.File = file;
    return TORV_REG_OK;
}

void TorvRegStoreClose(void)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.Mutex);
    CloseLocked(store);
}

const char* TorvRegStoreFile(void)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.Mutex);
    return store.Db != nullptr ? store.File.c_str() : nullptr;
}

int TorvRegCreateKey(const char* key)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.Mutex);
    if (store.Db == nullptr)
        return TORV_REG_FAILED;
    Transaction txn(store.Db, true);
    i64 id;
    if (!txn.Open() || MakeKey(store.Db, key, &id) != TORV_REG_OK || !txn.Commit())
        return TORV_REG_FAILED;
    return TORV_REG_OK;
}

int TorvRegKeyExists(const char* key)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.Mutex);
    if (store.Db == nullptr)
        return 0;
    i64 id;
    return FindKey(store.Db, NormalKey(key), &id) == TORV_REG_OK ? 1 : 0;
}

int TorvRegDeleteKey(const char* key)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.Mutex);
    std::string path = NormalKey(key);
    if (store.Db == nullptr || path.empty())  // the root cannot go
        return TORV_REG_FAILED;
    Transaction txn(store.Db, true);
    if (!txn.Open())
        return TORV_REG_FAILED;
    i64 id;
    int found = FindKey(store.Db, path, &id);
    if (found != TORV_REG_OK)
        return found;
    const char* kSubtree = "(SELECT id FROM reg_key WHERE fold = ?1 OR substr(fold, 1, length(?1) + 1) = ?1 || '\\')";
    std::string dropValues = std::string("DELETE FROM reg_value WHERE key IN ") + kSubtree;
    std::string dropKeys = std::string("DELETE FROM reg_key WHERE id IN ") + kSubtree;
    for (const std::string* sql : {&dropValues, &dropKeys}) {
        Statement drop(store.Db, sql->c_str());
        drop.Text(1, TorvRegFold(path));
        if (drop.Step() != SQLITE_DONE)
            return TORV_REG_FAILED;
    }
    return txn.Commit() ? TORV_REG_OK : TORV_REG_FAILED;
}

int TorvRegSetValue(const char* key, const char* name, u32 type, const void* data, u32 size)
{
    if (data == nullptr && size != 0)
        return TORV_REG_FAILED;
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.Mutex);
    if (store.Db == nullptr)
        return TORV_REG_FAILED;
    Transaction txn(store.Db, true);
    i64 id;
    if (!txn.Open() || MakeKey(store.Db, key, &id) != TORV_REG_OK)
        return TORV_REG_FAILED;
    // A value keeps the spelling of its name from when it was first written.
    Statement set(store.Db,
                  "INSERT INTO reg_value (key, name, fold, type, data) VALUES (?1, ?2, ?3, ?4, ?5) "
                  "ON CONFLICT (key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
    std::string valueName = ValueName(name);
    set.Int(1, id);
    set.Text(2, valueName);
    set.Text(3, TorvRegFold(valueName));
    set.Int(4, type);
    set.Blob(5, data, size);
    if (set.Step() != SQLITE_DONE || !txn.Commit())
        return TORV_REG_FAILED;
    return TORV_REG_OK;
}

namespace {

// Finds the value and hands its type and bytes to use, inside one read transaction, so that the
// key and its value come from the same moment.
template <typename Use>
int WithValue(const char* key, const char* name, Use use)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.Mutex);
    if (store.Db == nullptr)
        return TORV_REG_FAILED;
    Transaction txn(store.Db, false);
    if (!txn.Open())
        return TORV_REG_FAILED;
    i64 id;
    int found = FindKey(store.Db, NormalKey(key), &id);
    if (found != TORV_REG_OK)
        return found;
    Statement get(store.Db, "SELECT type, data FROM reg_value WHERE key = ?1 AND fold = ?2");
    get.Int(1, id);
    get.Text(2, TorvRegFold(ValueName(name)));
    int rc = get.Step();
    if (rc == SQLITE_DONE)
        return TORV_REG_NO_VALUE;
    if (rc != SQLITE_ROW)
        return TORV_REG_FAILED;
    u32 storedType = static_cast<u32>(sqlite3_column_int64(get.Raw(), 0));
    const void* bytes = sqlite3_column_blob(get.Raw(), 1);
    u32 storedSize = static_cast<u32>(sqlite3_column_bytes(get.Raw(), 1));
    return use(storedType, bytes, storedSize);
}

}  // namespace

int TorvRegQueryValue(const char* key, const char* name, u32* type, void* data, u32* size)
{
    if (data != nullptr && size == nullptr)
        return TORV_REG_FAILED;
    return WithValue(key, name, [&](u32 storedType, const void* bytes, u32 storedSize) {
        if (type != nullptr)
            *type = storedType;
        int answer = TORV_REG_OK;
        if (data != nullptr) {
            if (*size < storedSize)
                answer = TORV_REG_MORE_DATA;
            else if (storedSize != 0)
                std::memcpy(data, bytes, storedSize);
        }
        if (size != nullptr)
            *size = storedSize;
        return answer;
    });
}

int TorvRegReadValue(const char* key, const char* name, u32* type, std::string* data)
{
    return WithValue(key, name, [&](u32 storedType, const void* bytes, u32 storedSize) {
        if (type != nullptr)
            *type = storedType;
        data->assign(static_cast<const char*>(bytes), storedSize);
        return TORV_REG_OK;
    });
}

int TorvRegDeleteValue(const char* key, const char* name)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.Mutex);
    if (store.Db == nullptr)
        return TORV_REG_FAILED;
    Transaction txn(store.Db, true);
    if (!txn.Open())
        return TORV_REG_FAILED;
    i64 id;
    int found = FindKey(store.Db, NormalKey(key), &id);
    if (found != TORV_REG_OK)
        return found;
    Statement drop(store.Db, "DELETE FROM reg_value WHERE key = ?1 AND fold = ?2");
    drop.Int(1, id);
    drop.Text(2, TorvRegFold(ValueName(name)));
    if (drop.Step() != SQLITE_DONE)
        return TORV_REG_FAILED;
    if (sqlite3_changes(store.Db) == 0)
        return TORV_REG_NO_VALUE;
    return txn.Commit() ? TORV_REG_OK : TORV_REG_FAILED;
}

int TorvRegSetDword(const char* key, const char* name, u32 value)
{
    return TorvRegSetValue(key, name, TORV_REG_DWORD, &value, sizeof value);
}

int TorvRegSetString(const char* key, const char* name, const char* text)
{
    if (text == nullptr)
        return TORV_REG_FAILED;
    std::string bytes = TorvRegStringBytes(TorvRegUtf16FromUtf8(text, std::strlen(text)));
    return TorvRegSetValue(key, name, TORV_REG_SZ, bytes.data(), static_cast<u32>(bytes.size()));
}

int TorvRegSetMultiString(const char* key, const char* name, const char* const* items, u32 count)
{
    std::string bytes = TorvRegMultiStringBytes(items, count);
    return TorvRegSetValue(key, name, TORV_REG_MULTI_SZ, bytes.data(), static_cast<u32>(bytes.size()));
}
