/*
 * Keeps a home's share of fleet state in one SQLite file: settings, messages waiting to go out,
 * ids already handed over, the last known roster, and messages set aside. An outgoing message is
 * committed by queue_outbound, read back oldest first by unsent_outbound, brought to disk by
 * sync_outbox before it is published, and then removed by mark_sent or moved by
 * set_aside_outbound. Its id is not stored but rebuilt on each read from the file's token, the
 * row's sequence number and its nonce. Functions that begin a transaction of their own must not be
 * called inside another on the same connection, as SQLite refuses a nested BEGIN.
 */
#include "fleet/fleet_store.h"

#include <sqlite3.h>

#include <set>

#include "common/clock.h"
#include "platform/files.h"
#include "platform/random.h"

namespace vyr::fleet {
namespace {

using common::SqliteDb;

// IF NOT EXISTS lets this run over an older file, but it leaves existing tables as they are, so a
// new column also needs an ALTER in open_fleet_store. The roster's started_at comes only from
// there, even in a new file. AUTOINCREMENT matters for the outbox: sent rows are deleted, and
// without it SQLite could give a deleted row's number to a new message.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, to_id TEXT NOT NULL,"
    " to_node TEXT NOT NULL, from_id TEXT NOT NULL, body TEXT NOT NULL, created INTEGER NOT NULL,"
    " sent INTEGER NOT NULL DEFAULT 0, from_node TEXT NOT NULL DEFAULT '', nonce TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX IF NOT EXISTS outbox_unsent ON outbox (sent, seq);"
    "CREATE TABLE IF NOT EXISTS handed (msg_id TEXT PRIMARY KEY, at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS roster (node TEXT NOT NULL, id TEXT NOT NULL, listening INTEGER NOT NULL,"
    " pid INTEGER NOT NULL, started TEXT NOT NULL, last_seen INTEGER NOT NULL, PRIMARY KEY (node, id));"
    "CREATE TABLE IF NOT EXISTS set_aside (seq INTEGER PRIMARY KEY AUTOINCREMENT, at INTEGER NOT NULL,"
    " direction TEXT NOT NULL, msg_id TEXT NOT NULL, address TEXT NOT NULL, from_id TEXT NOT NULL,"
    " body BLOB NOT NULL, reason TEXT NOT NULL);";

// The schema above, with the three columns added since; raised with each change to it.
constexpr std::int64_t kSchemaVersion = 2;

// A database that never had a version set reports 0, and a failed read gives -1. Neither equals
// kSchemaVersion, so in both cases open_fleet_store goes on to make the schema.
std::int64_t schema_version(const SqliteDb& db) {
    auto statement = common::prepare(db, "PRAGMA user_version");
    if (!statement || !common::step(*statement).value_or(false)) return -1;
    return common::column_int64(*statement, 0).value_or(-1);
}

}  // namespace

// A failed read looks the same as a missing key here. Callers that would act wrongly on that, as
// routing would on a missing node name, use read_meta.
std::optional<std::string> meta_value(const SqliteDb& db, std::string_view key) {
    return read_meta(db, key).value_or(std::nullopt);
}

// Keeps three outcomes apart: an error when the read failed, an empty optional when the key has no
// row, and otherwise the value, which may be an empty string.
std::expected<std::optional<std::string>, Error> read_meta(const SqliteDb& db, std::string_view key) {
    auto statement = common::prepare(db, "SELECT value FROM meta WHERE key = ?1");
    if (!statement) return std::unexpected(statement.error());
    if (auto b = common::bind_text(*statement, 1, key); !b) return std::unexpected(b.error());
    auto row = common::step(*statement);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>{};
    return common::column_text(*statement, 0);
}

// Overwrites whatever the key held. The outbox token must not be written this way, since ids of
// rows still waiting are rebuilt from it.
std::expected<void, Error> set_meta(const SqliteDb& db, std::string_view key, std::string_view value) {
    auto statement = common::prepare(db, "INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)");
    if (!statement) return std::unexpected(statement.error());
    if (auto b = common::bind_text(*statement, 1, key); !b) return b;
    if (auto b = common::bind_text(*statement, 2, value); !b) return b;
    return common::run_to_end(*statement);
}

namespace {

// Deletes the row instead of raising its sent column, so the body leaves the outbox too. A number
// that matches no row still counts as success. It begins no transaction, so that callers can join
// several steps in one.
std::expected<void, Error> mark_sent_in_transaction(const SqliteDb& db, std::int64_t seq) {
    auto statement = common::prepare(db, "DELETE FROM outbox WHERE seq = ?1");
    if (!statement) return std::unexpected(statement.error());
    if (auto b = common::bind_int64(*statement, 1, seq); !b) return b;
    return common::run_to_end(*statement);
}

// Message ids are unique across every outbox of the fleet and across a re-created outbox of one
// home (its sequence numbers start again), so each outbox file draws a token of its own once.
std::expected<std::string, Error> outbox_token(const SqliteDb& db) {
    // Once the token exists this read is the whole work, and no write lock is taken.
    if (auto token = meta_value(db, "outbox_token")) return *token;
    const std::string token = new_token();
    // Two processes can both find no token and both draw one. OR IGNORE lets the first insert
    // stand, and the second process then reads the stored token instead of using its own, so both
    // build ids from the same one.
    auto insert = common::prepare(db, "INSERT OR IGNORE INTO meta (key, value) VALUES ('outbox_token', ?1)");
    if (!insert) return std::unexpected(insert.error());
    if (auto b = common::bind_text(*insert, 1, token); !b) return std::unexpected(b.error());
    if (auto done = common::run_to_end(*insert); !done) return std::unexpected(done.error());
    if (auto stored = meta_value(db, "outbox_token")) return *stored;
    return std::unexpected(vyr::Error{1, "the outbox token could not be read back"});
}

// Other nodes see message ids: the ones they receive, and every held one. The random part drawn
// for each message keeps them from telling the next ids from those, and from publishing under
// them first (the stream takes a message whose id it has seen for a repeat, and drops it). Rows
// queued before messages had one keep the id they were first published under.
std::string message_id(std::string_view token, std::int64_t seq, std::string_view nonce) {
    // Token "ab", number 7 and nonce "cd" give "ab-7-cd"; with an empty nonce the id is "ab-7".
    // queue_outbound and unsent_outbound both come through here, so the id told to the sender is
    // the one the relay reads later.
    std::string id = std::string(token) + "-" + std::to_string(seq);
    if (!nonce.empty()) id += "-" + std::string(nonce);
    return id;
}

// Columns are taken by position, so each SELECT passed in must list node, id, listening, pid,
// started, last_seen, started_at in that order. An error midway drops the rows read so far, and
// the caller never takes part of a roster for the whole.
std::expected<std::vector<RosterEntry>, Error> roster_rows(common::SqliteStatement& statement) {
    std::vector<RosterEntry> entries;
    while (true) {
        auto row = common::step(statement);
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        RosterEntry entry;
        entry.node = common::column_text(statement, 0).value_or("");
        entry.id = common::column_text(statement, 1).value_or("");
        entry.listening = common::column_int64(statement, 2).value_or(0) != 0;
        entry.pid = common::column_int64(statement, 3).value_or(0);
        entry.started = common::column_text(statement, 4).value_or("");
        entry.last_seen = common::column_int64(statement, 5).value_or(0);
        entry.started_at = common::column_int64(statement, 6).value_or(0);
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

Path fleet_file(const Path& kivery) { return kivery / ".fleet"; }

// The file's presence alone counts as having joined. Nothing is opened or read, so a file that
// holds no node name yet counts as well.
bool fleet_joined(const Path& kivery) { return common::entry_exists(fleet_file(kivery)); }

std::expected<SqliteDb, Error> open_fleet_store(const Path& kivery) {
    auto db = common::open_database(fleet_file(kivery));
    if (!db) return db;
    // A fleet send opens the file several times; the schema is made (and older files brought up to
    // it) once, and the file's user version says so from then on.
    if (schema_version(*db) == kSchemaVersion) return db;
    // The version number is written last. A process that stops partway leaves the old number
    // behind, and the next open goes through all the steps again; CREATE IF NOT EXISTS does
    // nothing the second time, and an ALTER for a column already there fails without effect.
    if (auto made = common::execute(*db, kSchema); !made) return std::unexpected(made.error());
    // An outbox made before messages were passed on from other nodes lacks the column; the
    // statement fails on a current one.
    (void)common::execute(*db, "ALTER TABLE outbox ADD COLUMN from_node TEXT NOT NULL DEFAULT ''");
    (void)common::execute(*db, "ALTER TABLE roster ADD COLUMN started_at INTEGER NOT NULL DEFAULT 0");
    (void)common::execute(*db, "ALTER TABLE outbox ADD COLUMN nonce TEXT NOT NULL DEFAULT ''");
    (void)common::execute(*db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    return db;
}

// The synchronous setting belongs to the connection, not the file, so it is made at each open.
// With NORMAL in write-ahead-log mode a commit does not wait for the disk, which is why
// sync_outbox has to run before rows are published.
std::expected<SqliteDb, Error> open_bridge_store(const Path& kivery) {
    auto db = open_fleet_store(kivery);
    if (!db) return db;
    common::keep_statements(*db);
    if (auto set = common::execute(*db, "PRAGMA synchronous = NORMAL"); !set) return std::unexpected(set.error());
    return db;
}

std::string new_token() { return platform::random_hex(16); }

// Draws and stores a token when the file has none, so this call can write to the store.
std::expected<std::string, Error> home_token(const Path& kivery) {
    auto db = open_fleet_store(kivery);
    if (!db) return std::unexpected(db.error());
    return outbox_token(*db);
}

// None can mean that the home has not joined, that the file could not be opened, or that no name
// is stored. Membership is tested first, so a home outside a fleet never gets as far as opening
// the file.
std::optional<std::string> stored_node(const Path& kivery) {
    if (!fleet_joined(kivery)) return std::nullopt;
    auto db = open_fleet_store(kivery);
    if (!db) return std::nullopt;
    return meta_value(*db, "node");
}

std::expected<void, Error> store_node(const Path& kivery, std::string_view node) {
    auto db = open_fleet_store(kivery);
    if (!db) return std::unexpected(db.error());
    // The token comes before the name: if it cannot be made, the name is not stored either, and a
    // name written through here always has a token beside it.
    if (auto token = outbox_token(*db); !token) return std::unexpected(token.error());
    return set_meta(*db, "node", node);
}

// For a message that starts in this home: the empty from_node says it was not passed on from
// another node. It opens the store for this one message; a caller with several keeps a connection
// and uses the overload below.
std::expected<OutboundRow, Error> queue_outbound(const Path& kivery, std::string_view to_id, std::string_view to_node,
                                                 std::string_view from_id, std::string_view body) {
    auto db = open_fleet_store(kivery);
    if (!db) return std::unexpected(db.error());
    return queue_outbound(*db, to_id, to_node, from_id, "", body);
}

// An empty to_node queues a message whose node is not known yet. The row returned carries the same
// id that unsent_outbound will later build for it.
std::expected<OutboundRow, Error> queue_outbound(const SqliteDb& db, std::string_view to_id, std::string_view to_node,
                                                 std::string_view from_id, std::string_view from_node,
                                                 std::string_view body) {
    auto token = outbox_token(db);
    if (!token) return std::unexpected(token.error());
    const std::string nonce = new_token();
    auto insert = common::prepare(db,
                                  "INSERT INTO outbox (to_id, to_node, from_id, body, created, from_node, nonce)"
                                  " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) RETURNING seq");
    if (!insert) return std::unexpected(insert.error());
    // All seven binds run while the list is built, before the loop looks at any of them; the first
    // failure in list order is the one returned.
    for (auto b : {common::bind_text(*insert, 1, to_id), common::bind_text(*insert, 2, to_node),
                   common::bind_text(*insert, 3, from_id), common::bind_text(*insert, 4, body),
                   common::bind_int64(*insert, 5, common::unix_seconds_now()), common::bind_text(*insert, 6, from_node),
                   common::bind_text(*insert, 7, nonce)}) {
        if (!b) return std::unexpected(b.error());
    }
    // RETURNING hands back the number given to this very row, with no second query that another
    // sender's insert could come between. It has to be read before the statement is run on, which
    // leaves the row behind.
    auto row = common::step(*insert);
    if (!row) return std::unexpected(row.error());
    const auto seq = common::column_int64(*insert, 0);
    if (!*row || !seq) return std::unexpected(vyr::Error{1, "the outbox gave no sequence number"});
    // Outside a transaction the insert commits only when its statement finishes. A commit that
    // fails shows up here, so the caller is not told that a message is queued when it is not.
    if (auto done = common::run_to_end(*insert); !done) return std::unexpected(done.error());
    return OutboundRow{*seq,          message_id(*token, *seq, nonce), std::string(to_id), std::string(to_node),
                       std::string(from_id), std::string(body), std::string(from_node), {}};
}

std::expected<void, Error> sync_outbox(const SqliteDb& db) {
    // The log file holds every commit not yet copied into the database, and a copy is made only
    // after the log reached the disk; one sync of the log covers all of them, under no lock and
    // without a write of its own.
    sqlite3_file* log = nullptr;
    // In write-ahead-log mode SQLite answers this request with the handle of the log file. The
    // handle belongs to the connection and must not be closed here.
    if (const int rc = sqlite3_file_control(db.handle.get(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
        rc != SQLITE_OK) {
        return std::unexpected(Error{rc, sqlite3_errstr(rc)});
    }
    // Opened by the connection's first read in write-ahead-log mode.
    if (log == nullptr || log->pMethods == nullptr) {
        // Reported as an error, not passed over, because success tells the relay that the rows are
        // on disk and may be published.
        return std::unexpected(Error{SQLITE_MISUSE, "the fleet file's write-ahead log is not open"});
    }
    if (const int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL); rc != SQLITE_OK) {
        return std::unexpected(Error{rc, sqlite3_errstr(rc)});
    }
    return {};
}

// The bound is exclusive. With rows 4, 5 and 7 waiting, asking after 5 gives true because of 7,
// and asking after 7 gives false. The outbox_unsent index on (sent, seq) answers it without
// reading bodies.
std::expected<bool, Error> unsent_after(const SqliteDb& db, std::int64_t seq) {
    auto select = common::prepare(db, "SELECT 1 FROM outbox WHERE sent = 0 AND seq > ?1 LIMIT 1");
    if (!select) return std::unexpected(select.error());
    if (auto b = common::bind_int64(*select, 1, seq); !b) return std::unexpected(b.error());
    return common::step(*select);
}

// Reading changes no row: until mark_sent or set_aside_outbound removes them, the same rows come
// back with the same ids, so a repeated publish can be recognised by its id. SQLite takes a
// negative limit as no limit, and 0 returns nothing.
std::expected<std::vector<OutboundRow>, Error> unsent_outbound(const SqliteDb& db, int limit) {
    auto select = common::prepare(
        db, "SELECT seq, to_id, to_node, from_id, body, from_node, nonce FROM outbox WHERE sent = 0 ORDER BY seq LIMIT ?1");
    if (!select) return std::unexpected(select.error());
    if (auto b = common::bind_int64(*select, 1, limit); !b) return std::unexpected(b.error());
    std::vector<OutboundRow> rows;
    // The token is read only for rows to name: the bridge reads an empty outbox every few seconds.
    std::optional<std::string> token;
    while (true) {
        auto row = common::step(*select);
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        if (!token) {
            auto read = outbox_token(db);
            if (!read) return std::unexpected(read.error());
            token = std::move(*read);
        }
        OutboundRow out;
        out.seq = common::column_int64(*select, 0).value_or(0);
        out.msg_id = message_id(*token, out.seq, common::column_text(*select, 6).value_or(""));
        out.to_id = common::column_text(*select, 1).value_or("");
        out.to_node = common::column_text(*select, 2).value_or("");
        out.from_id = common::column_text(*select, 3).value_or("");
        out.body = common::column_text(*select, 4).value_or("");
        out.from_node = common::column_text(*select, 5).value_or("");
        rows.push_back(std::move(out));
    }
    return rows;
}

// Removes the whole batch or none of it, with one commit for all. An empty batch returns before
// the write lock is taken. If a delete fails, the rollback brings back the rows already removed,
// and they are read as unsent again.
std::expected<void, Error> mark_sent(const SqliteDb& db, const std::vector<std::int64_t>& seqs) {
    if (seqs.empty()) return {};
    // A sent row has done its work: the stream holds the message from here on.
    if (auto begun = common::execute(db, "BEGIN IMMEDIATE"); !begun) return begun;
    for (const std::int64_t seq : seqs) {
        if (auto done = mark_sent_in_transaction(db, seq); !done) {
            (void)common::execute(db, "ROLLBACK");
            return done;
        }
    }
    return common::execute(db, "COMMIT");
}

// A single insert that begins no transaction, so it can stand alone or be part of the one
// set_aside_outbound holds.
std::expected<void, Error> set_aside(const SqliteDb& db, const SetAside& what) {
    auto insert = common::prepare(db,
                                  "INSERT INTO set_aside (at, direction, msg_id, address, from_id, body, reason)"
                                  " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!insert) return std::unexpected(insert.error());
    for (auto b : {common::bind_int64(*insert, 1, common::unix_seconds_now()), common::bind_text(*insert, 2, what.direction),
                   common::bind_text(*insert, 3, what.msg_id), common::bind_text(*insert, 4, what.address),
                   common::bind_text(*insert, 5, what.from), common::bind_text(*insert, 6, what.body),
                   common::bind_text(*insert, 7, what.reason)}) {
        if (!b) return b;
    }
    return common::run_to_end(*insert);
}

// Copy and removal share a transaction, so a message is found either in the outbox or among those
// set aside, never in both and never in neither.
std::expected<void, Error> set_aside_outbound(const SqliteDb& db, const OutboundRow& row, std::string_view reason) {
    if (auto begun = common::execute(db, "BEGIN IMMEDIATE"); !begun) return begun;
    // An id "scout" bound for node "n1" is kept as "scout@n1"; one queued without a node is kept
    // as plain "scout".
    const std::string address = row.to_node.empty() ? row.to_id : row.to_id + "@" + row.to_node;
    auto done = set_aside(db, SetAside{"out", row.msg_id, address, row.from_id, row.body, std::string(reason)});
    // The outbox row goes only after its copy was written; a failed copy falls through to the
    // rollback with its own error.
    if (done) done = mark_sent_in_transaction(db, row.seq);
    if (!done) {
        (void)common::execute(db, "ROLLBACK");
        return done;
    }
    return common::execute(db, "COMMIT");
}

// Oldest first, and the rows stay in the table. The time each was set aside is stored but not
// returned here.
std::expected<std::vector<SetAside>, Error> read_set_aside(const SqliteDb& db) {
    auto select = common::prepare(db, "SELECT direction, msg_id, address, from_id, body, reason FROM set_aside ORDER BY seq");
    if (!select) return std::unexpected(select.error());
    std::vector<SetAside> rows;
    while (true) {
        auto row = common::step(*select);
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        SetAside out;
        out.direction = common::column_text(*select, 0).value_or("");
        out.msg_id = common::column_text(*select, 1).value_or("");
        out.address = common::column_text(*select, 2).value_or("");
        out.from = common::column_text(*select, 3).value_or("");
        out.body = common::column_text(*select, 4).value_or("");
        out.reason = common::column_text(*select, 5).value_or("");
        rows.push_back(std::move(out));
    }
    return rows;
}

namespace {
// These notes share the meta table with keys such as "node" and "outbox_token", and the prefix
// keeps them apart. The line break between the two names stops the pairs "ab", "c" and "a", "bc"
// from giving one key, as long as the first name holds no line break itself.
std::string held_key(std::string_view from, std::string_view to) {
    return "held-before\n" + std::string(from) + "\n" + std::string(to);
}
}  // namespace

// A failed read also gives none, so the caller cannot tell it from a pair that has no note.
std::optional<std::string> last_held_message(const SqliteDb& db, std::string_view from, std::string_view to) {
    return meta_value(db, held_key(from, to));
}

// Keeps one note for each pair of sender and recipient; a later message replaces the id of the
// earlier one.
std::expected<void, Error> note_held_message(const SqliteDb& db, std::string_view from, std::string_view to,
                                             std::string_view msg_id) {
    return set_meta(db, held_key(from, to), msg_id);
}

// Node "n1" and id "ab-7" give "n1:ab-7". was_handed cuts at the first ':', so the node name must
// not contain one, while the id may.
std::string handed_key(std::string_view from_node, std::string_view msg_id) {
    return std::string(from_node) + ":" + std::string(msg_id);
}

std::expected<bool, Error> was_handed(const SqliteDb& db, std::string_view key) {
    // Bridges that noted the id alone wrote no node name, which holds no ':'.
    const auto colon = key.find(':');
    // The key "n1:ab-7" is looked up both as it stands and as "ab-7". A key without a colon is
    // simply bound twice, which does no harm in an IN list.
    const std::string_view noted_alone = colon == std::string_view::npos ? key : key.substr(colon + 1);
    auto statement = common::prepare(db, "SELECT 1 FROM handed WHERE msg_id IN (?1, ?2)");
    if (!statement) return std::unexpected(statement.error());
    if (auto b = common::bind_text(*statement, 1, key); !b) return std::unexpected(b.error());
    if (auto b = common::bind_text(*statement, 2, noted_alone); !b) return std::unexpected(b.error());
    return common::step(*statement);
}

// The text is stored as given and was_handed compares it exactly, so both sides have to build it
// the same way. Noting it a second time succeeds and keeps the first time, from which
// forget_handed_before then counts.
std::expected<void, Error> note_handed(const SqliteDb& db, std::string_view msg_id, std::int64_t now) {
    auto statement = common::prepare(db, "INSERT OR IGNORE INTO handed (msg_id, at) VALUES (?1, ?2)");
    if (!statement) return std::unexpected(statement.error());
    if (auto b = common::bind_text(*statement, 1, msg_id); !b) return b;
    if (auto b = common::bind_int64(*statement, 2, now); !b) return b;
    return common::run_to_end(*statement);
}

// Notes the whole list under one commit, or none of it when any insert fails.
std::expected<void, Error> note_handed(const SqliteDb& db, const std::vector<std::string>& msg_ids, std::int64_t now) {
    if (auto begun = common::execute(db, "BEGIN IMMEDIATE"); !begun) return begun;
    for (const auto& msg_id : msg_ids) {
        if (auto noted = note_handed(db, msg_id, now); !noted) {
            (void)common::execute(db, "ROLLBACK");
            return noted;
        }
    }
    auto committed = common::execute(db, "COMMIT");
    // A COMMIT that fails because the file is busy leaves the transaction open. Without this
    // rollback the connection would keep its write lock, and its next BEGIN would fail.
    if (!committed) (void)common::execute(db, "ROLLBACK");
    return committed;
}

// A note made exactly at the cutoff stays: with 1000, one from 999 goes and one from 1000 is kept.
// A forgotten message counts as not handed again, so the cutoff has to lie further back than a
// message can still be repeated.
std::expected<void, Error> forget_handed_before(const SqliteDb& db, std::int64_t cutoff) {
    auto statement = common::prepare(db, "DELETE FROM handed WHERE at < ?1");
    if (!statement) return std::unexpected(statement.error());
    if (auto b = common::bind_int64(*statement, 1, cutoff); !b) return b;
    return common::run_to_end(*statement);
}

// Merges a new reading into the stored roster. Say A and B are stored and the reading lists only
// A: A's rows are replaced by the new ones, so an agent it no longer lists disappears, while B's
// rows stay with listening and pid at 0 until their last_seen falls before forget_before.
std::expected<void, Error> replace_roster(const SqliteDb& db, const std::vector<RosterEntry>& entries,
                                          std::int64_t forget_before) {
    // Other connections go on seeing the old roster until the commit, so a sender never routes by
    // the state in between, where no agent is listening.
    if (auto begun = common::execute(db, "BEGIN IMMEDIATE"); !begun) return begun;
    std::set<std::string> nodes;
    for (const auto& entry : entries) nodes.insert(entry.node);
    // A node in the new reading lists all its agents; one missing from it is away (stopped, or
    // cut off), and its agents stay known as last seen, not listening.
    std::string forget = "UPDATE roster SET listening = 0, pid = 0; DELETE FROM roster WHERE last_seen < " +
                         std::to_string(forget_before) + ";";
    // Runs before the inserts, so the age limit touches only rows from earlier readings; an entry
    // of this reading is stored even if its last_seen is older.
    if (auto done = common::execute(db, forget.c_str()); !done) {
        (void)common::execute(db, "ROLLBACK");
        return done;
    }
    for (const auto& node : nodes) {
        auto remove = common::prepare(db, "DELETE FROM roster WHERE node = ?1");
        std::expected<void, Error> done = remove ? common::bind_text(*remove, 1, node)
                                                 : std::expected<void, Error>(std::unexpected(remove.error()));
        if (done) done = common::run_to_end(*remove);
        if (!done) {
            (void)common::execute(db, "ROLLBACK");
            return done;
        }
    }
    // Starts only after every listed node has been cleared, so entries of one node need not stand
    // together in the list. If a node and id occur twice, the later entry wins.
    for (const auto& entry : entries) {
        auto insert = common::prepare(db,
                                      "INSERT OR REPLACE INTO roster (node, id, listening, pid, started, last_seen,"
                                      " started_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        if (!insert) {
            (void)common::execute(db, "ROLLBACK");
            return std::unexpected(insert.error());
        }
        (void)common::bind_text(*insert, 1, entry.node);
        (void)common::bind_text(*insert, 2, entry.id);
        (void)common::bind_int64(*insert, 3, entry.listening ? 1 : 0);
        (void)common::bind_int64(*insert, 4, entry.pid);
        (void)common::bind_text(*insert, 5, entry.started);
        (void)common::bind_int64(*insert, 6, entry.last_seen);
        (void)common::bind_int64(*insert, 7, entry.started_at);
        if (auto done = common::run_to_end(*insert); !done) {
            (void)common::execute(db, "ROLLBACK");
            return done;
        }
    }
    return common::execute(db, "COMMIT");
}

// Rows with an empty id are left out here, but roster_nodes still counts their node, so a node can
// be known without any agent listed.
std::expected<std::vector<RosterEntry>, Error> read_roster(const Path& kivery) {
    auto db = open_fleet_store(kivery);
    if (!db) return std::unexpected(db.error());
    auto select = common::prepare(*db,
                                  "SELECT node, id, listening, pid, started, last_seen, started_at FROM roster"
                                  " WHERE id <> '' ORDER BY node, id");
    if (!select) return std::unexpected(select.error());
    return roster_rows(*select);
}

// An empty list can mean a failed read as well as an unknown id. Routing uses the overload on an
// open store, which keeps the two apart.
std::vector<RosterEntry> roster_entries_for(const Path& kivery, std::string_view id) {
    auto db = open_fleet_store(kivery);
    if (!db) return {};
    return roster_entries_for(*db, id).value_or(std::vector<RosterEntry>{});
}

// NOCASE folds ASCII letters only. "Scout" and "scout" are different keys in the table, so both
// can come back, even from one node; choosing the exact spelling is left to the caller.
std::expected<std::vector<RosterEntry>, Error> roster_entries_for(const SqliteDb& db, std::string_view id) {
    auto select = common::prepare(db,
                                  "SELECT node, id, listening, pid, started, last_seen, started_at FROM roster"
                                  " WHERE id = ?1 COLLATE NOCASE ORDER BY node, id");
    if (!select) return std::unexpected(select.error());
    if (auto b = common::bind_text(*select, 1, id); !b) return std::unexpected(b.error());
    return roster_rows(*select);
}

// Like the lookup by path above, it turns a store that cannot be read into an empty result.
std::set<std::string> roster_nodes(const Path& kivery) {
    auto db = open_fleet_store(kivery);
    if (!db) return {};
    return roster_nodes(*db).value_or(std::set<std::string>{});
}

// Includes nodes that are away, since replace_roster keeps their rows until they are too old. A
// name found here therefore does not mean that the node is up now.
std::expected<std::set<std::string>, Error> roster_nodes(const SqliteDb& db) {
    std::set<std::string> nodes;
    auto select = common::prepare(db, "SELECT DISTINCT node FROM roster");
    if (!select) return std::unexpected(select.error());
    while (true) {
        auto row = common::step(*select);
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        nodes.insert(common::column_text(*select, 0).value_or(""));
    }
    return nodes;
}

}  // namespace vyr::fleet
