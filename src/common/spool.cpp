/*
 * Keeps an agent's waiting messages in a SQLite file inside its perch folder, from queueing to
 * hand-over. Queueing inserts a row; a take opens the spool, purges expired rows, reads the wanted
 * ones into memory and then sets each one's delivered flag as it is handed out. Taken rows are
 * flagged rather than deleted, so the selects here filter on that flag. Two further reads show
 * waiting messages without marking them, and a count covers those ready now. Messages leave either
 * as plain records or as one text with the sender on its first line, which can be split again.
 */
#include "common/spool.h"

#include "common/clock.h"
#include "common/perch.h"
#include "platform/files.h"

namespace vyr::common {
namespace {

// AUTOINCREMENT keeps SQLite from reusing an id, so ascending id is the order of queueing, which
// the selects rely on. created_at and ttl_seconds are both in seconds, since the expiry tests add
// them.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
    "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0, pulse_serial INTEGER)";
// SQLite adds a NOT NULL column only with a non-null default; with 0, rows already in the table
// count as not yet delivered.
constexpr const char* kAddDelivered = "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr const char* kAddDeferred = "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";
constexpr const char* kAddPulseSerial = "ALTER TABLE messages ADD COLUMN pulse_serial INTEGER";

// A ttl of 0 or less never expires. With created_at 1000 and ttl 60 the row survives at 1060 and
// goes at 1061. kQueuedUnexpired and kReadyCount hold the exact opposite test, so change all three
// together.
constexpr std::string_view kPurge = "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr std::string_view kQueue =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, pulse_serial) VALUES (?1, ?2, ?3, ?4, 0, ?5)";
// Leaves deferred rows waiting; kFullTake and kRecordTake take them too.
constexpr std::string_view kReadyTake =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr std::string_view kFullTake = "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
// The fourth column, created_at, is what read_row fetches when with_time is true.
constexpr std::string_view kRecordTake =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kMark = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view kQueuedUnexpired =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR "
    "created_at + ttl_seconds >= ?1) ORDER BY id ASC";
// The same rows as kReadyTake, with the expiry test added because count_ready_messages does not
// purge first.
constexpr std::string_view kReadyCount =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 OR "
    "created_at + ttl_seconds >= ?1)";

constexpr std::string_view kReplyPrefix = "__REPLY_TO__:";

Error folder_error(const std::error_code& ec) { return Error{ec.value(), describe_error(ec)}; }

// A value of another kind becomes an error instead of passing as 0.
std::expected<std::int64_t, Error> read_int64(const SqliteStatement& row, int column) {
    if (auto value = column_int64(row, column)) return *value;
    return std::unexpected(column_type_error(row, column, "integer"));
}

std::expected<std::string, Error> read_text(const SqliteStatement& row, int column) {
    if (auto value = column_text(row, column)) return std::move(*value);
    return std::unexpected(column_type_error(row, column, "text"));
}

// with_time must fit the select: only kRecordTake and kQueuedUnexpired have a column 3 to read.
std::expected<SpoolRow, Error> read_row(const SqliteStatement& row, bool with_time) {
    SpoolRow out;
    auto id = read_int64(row, 0);
    if (!id) return std::unexpected(id.error());
    auto from = read_text(row, 1);
    if (!from) return std::unexpected(from.error());
    auto body = read_text(row, 2);
    if (!body) return std::unexpected(body.error());
    out.id = *id;
    out.from_id = std::move(*from);
    out.body = std::move(*body);
    if (with_time) {
        auto created = read_int64(row, 3);
        if (!created) return std::unexpected(created.error());
        out.created_at = *created;
    }
    return out;
}

// All or nothing: one unreadable row or failed step drops the rows read so far and returns the
// error. No row has been marked by then, so the messages stay queued.
std::expected<std::vector<SpoolRow>, Error> read_rows(SqliteStatement& statement, bool with_time) {
    std::vector<SpoolRow> rows;
    for (;;) {
        auto more = step(statement);
        if (!more) return std::unexpected(more.error());
        if (!*more) return rows;
        auto row = read_row(statement, with_time);
        if (!row) return std::unexpected(row.error());
        rows.push_back(std::move(*row));
    }
}

// Every row of the select, all read before any of them is marked.
std::expected<std::vector<SpoolRow>, Error> select_rows(const SqliteDb& db, std::string_view sql, bool with_time) {
    auto statement = prepare(db, sql);
    if (!statement) return std::unexpected(statement.error());
    return read_rows(*statement, with_time);
}

// An id that matches no row is still a success, as an UPDATE that changes nothing is no error in
// SQLite.
std::expected<void, Error> mark_delivered(const SqliteDb& db, std::int64_t id) {
    auto statement = prepare(db, kMark);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = bind_int64(*statement, 1, id); !bound) return bound;
    return run_to_end(*statement);
}

// Open, purge, read every queued row of the select; nothing is marked yet.
std::expected<std::pair<SqliteDb, std::vector<SpoolRow>>, Error> open_and_select(std::string_view id,
                                                                                 const Path& kivery,
                                                                                 std::string_view sql,
                                                                                 bool with_time) {
    // This creates a missing perch and spool, so even a take or a peek for an agent without one
    // leaves an empty database behind.
    auto db = open_spool(id, kivery);
    if (!db) return std::unexpected(db.error());
    // Must come before the select: the take statements do not test expiry themselves and would
    // hand out expired messages.
    if (auto purged = purge_expired(*db); !purged) return std::unexpected(purged.error());
    auto rows = select_rows(*db, sql, with_time);
    if (!rows) return std::unexpected(rows.error());
    return std::pair{std::move(*db), std::move(*rows)};
}

// Hands every row out as the converter shapes it, each marked right after it was handed over.
// Each mark is its own autocommit statement: a writer queueing meanwhile is never blocked for a whole take.
template <typename Out, typename Convert>
std::expected<std::vector<Out>, Error> take(std::string_view id, const Path& kivery, TakeKind kind, Convert convert) {
    auto taken = begin_take(id, kivery, kind);
    if (!taken) return std::unexpected(taken.error());
    std::vector<Out> out;
    out.reserve(taken->rows.size());
    for (auto& row : taken->rows) {
        // The converter may move the strings out of its argument, so it gets a copy and the row in
        // the take stays whole.
        out.push_back(convert(SpoolRow(row)));
        if (auto marked = mark_taken(*taken, row.id); !marked) return std::unexpected(marked.error());
    }
    return out;
}

std::string to_delivery_text(SpoolRow&& row) { return delivery_text(row.from_id, row.body); }

// created_at is filled only in a take of kind records, the one take_all_records asks for.
SpoolRecord to_record(SpoolRow&& row) { return SpoolRecord{std::move(row.from_id), std::move(row.body), row.created_at}; }

// Only line feeds go, however many: "hi\n\n" becomes "hi", while spaces and a carriage return
// stay.
std::string_view without_trailing_line_feeds(std::string_view text) {
    while (text.ends_with('\n')) text.remove_suffix(1);
    return text;
}

}  // namespace

Path spool_file(std::string_view id, const Path& kivery) {
    return kivery / platform::path_from_utf8(id) / "spool.db";
}

// Every step may be repeated on a spool that is already complete. The table statement has to run
// before the added columns, which need a table to alter.
std::expected<SqliteDb, Error> open_spool(std::string_view id, const Path& kivery) {
    const Path file = spool_file(id, kivery);
    const Path perch = file.parent_path();
    if (!entry_exists(perch)) {
        // A missing perch is made here, so a message can wait for an agent that has no folder yet.
        if (const auto ec = create_folders(perch)) return std::unexpected(folder_error(ec));
    }
    auto db = open_database(file);
    if (!db) return db;
    if (auto made = execute(*db, kCreateTable); !made) return std::unexpected(made.error());
    // Older spools lack these columns; on a current table both statements fail, which is fine.
    (void)execute(*db, kAddDelivered);
    (void)execute(*db, kAddDeferred);
    (void)execute(*db, kAddPulseSerial);
    return db;
}

// Deletes by age alone, whether or not a row was delivered. Rows without a ttl are left, including
// delivered ones.
std::expected<void, Error> purge_expired(const SqliteDb& db) {
    auto statement = prepare(db, kPurge);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = bind_int64(*statement, 1, spool_now()); !bound) return bound;
    return run_to_end(*statement);
}

// Returns the new row's id, which is unique only within this recipient's spool. On an error the
// marker is not touched.
std::expected<std::int64_t, Error> queue_message(std::string_view recipient, std::string_view sender,
                                                 std::string_view body, const Path& kivery,
                                                 std::optional<std::int64_t> pulse_serial) {
    // Declared outside the block so that it outlives the statement and the connection, which both
    // end before the marker is touched.
    std::int64_t row = 0;
    {
        auto db = open_spool(recipient, kivery);
        if (!db) return std::unexpected(db.error());
        auto statement = prepare(*db, kQueue);
        if (!statement) return std::unexpected(statement.error());
        if (auto bound = bind_text(*statement, 1, sender); !bound) return std::unexpected(bound.error());
        if (auto bound = bind_text(*statement, 2, body); !bound) return std::unexpected(bound.error());
        if (auto bound = bind_int64(*statement, 3, spool_now()); !bound) return std::unexpected(bound.error());
        // A ttl of 0 means that messages queued here do not expire.
        if (auto bound = bind_int64(*statement, 4, 0); !bound) return std::unexpected(bound.error());
        // Left unbound, ?5 is NULL: the message is no fired pulse.
        if (pulse_serial) {
            if (auto bound = bind_int64(*statement, 5, *pulse_serial); !bound) return std::unexpected(bound.error());
        }
        if (auto inserted = run_to_end(*statement); !inserted) return std::unexpected(inserted.error());
        // SQLite keeps this id per connection, so it must be read from the one that did the
        // insert, before it closes.
        row = last_insert_rowid(*db);
    }
    // Comes after the insert has finished, so the marker does not announce a message that is not
    // in the spool yet.
    touch_has_messages(recipient);
    return row;
}

// For callers that need no row id; the message is queued without a pulse serial.
std::expected<void, Error> spool_message(std::string_view recipient, std::string_view sender,
                                         std::string_view body, const Path& kivery) {
    if (auto queued = queue_message(recipient, sender, body, kivery); !queued) return std::unexpected(queued.error());
    return {};
}

// Reads the rows but marks none. The caller passes each row's id to mark_taken once it has handled
// it; a row left unmarked comes back with the next take.
std::expected<SpoolTake, Error> begin_take(std::string_view id, const Path& kivery, TakeKind kind) {
    // Kinds all and records choose the same rows; records also reads created_at.
    const std::string_view sql = kind == TakeKind::ready ? kReadyTake : kind == TakeKind::all ? kFullTake : kRecordTake;
    auto selected = open_and_select(id, kivery, sql, kind == TakeKind::records);
    if (!selected) return std::unexpected(selected.error());
    // The open connection travels with the rows, so mark_taken writes to the same spool they came
    // from.
    return SpoolTake{std::move(selected->first), std::move(selected->second)};
}

// The id must come from this take's own rows: ids start afresh in each spool, so one from
// elsewhere could mark a different message.
std::expected<void, Error> mark_taken(const SpoolTake& take, std::int64_t row_id) { return mark_delivered(take.db, row_id); }

std::expected<std::vector<std::string>, Error> take_ready_messages(std::string_view id, const Path& kivery) {
    return take<std::string>(id, kivery, TakeKind::ready, to_delivery_text);
}

std::expected<std::vector<std::string>, Error> take_all_messages(std::string_view id, const Path& kivery) {
    return take<std::string>(id, kivery, TakeKind::all, to_delivery_text);
}

std::expected<std::vector<SpoolRecord>, Error> take_all_records(std::string_view id, const Path& kivery) {
    return take<SpoolRecord>(id, kivery, TakeKind::records, to_record);
}

// Reads without purging or marking, and filters expired rows in the query instead. It uses the
// existing file and table rather than open_spool, so looking at an agent does not create a perch
// for it.
std::expected<std::vector<SpoolRow>, Error> read_queued_messages(std::string_view id, const Path& kivery) {
    const Path file = spool_file(id, kivery);
    const Path perch = file.parent_path();
    std::error_code ec;
    // A perch path that is not a folder would otherwise look like an agent with no messages. The
    // error_code overload reports a failed check as false instead of throwing.
    if (!entry_exists(file) && entry_exists(perch) && !std::filesystem::is_directory(perch, ec)) {
        return std::unexpected(Error{0, platform::path_to_utf8(perch) + " is not a folder"});
    }
    auto db = open_existing_table(file, "messages");
    if (!db) return std::unexpected(db.error());
    // No table to read means nothing was queued: an empty list, not an error.
    if (!*db) return std::vector<SpoolRow>{};
    auto statement = prepare(**db, kQueuedUnexpired);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = bind_int64(*statement, 1, spool_now()); !bound) return std::unexpected(bound.error());
    return read_rows(*statement, true);
}

// Marks nothing, so the same rows come again on the next call or take. Unlike read_queued_messages
// it goes through open_and_select, which may create the spool and does delete expired rows.
// Deferred messages are included.
std::expected<std::vector<SpoolRow>, Error> peek_messages(std::string_view id, const Path& kivery) {
    auto selected = open_and_select(id, kivery, kRecordTake, true);
    if (!selected) return std::unexpected(selected.error());
    return std::move(selected->second);
}

// Leaves out deferred and expired messages but deletes nothing. A missing spool is created and
// counts 0.
std::expected<std::int64_t, Error> count_ready_messages(std::string_view id, const Path& kivery) {
    auto db = open_spool(id, kivery);
    if (!db) return std::unexpected(db.error());
    auto statement = prepare(*db, kReadyCount);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = bind_int64(*statement, 1, spool_now()); !bound) return std::unexpected(bound.error());
    auto row = step(*statement);
    if (!row) return std::unexpected(row.error());
    // COUNT(*) gives one row even for an empty table, so a count of 0 normally comes from the
    // column below.
    if (!*row) return 0;
    return read_int64(*statement, 0);
}

// Both the stored created_at and the expiry tests use this one clock; a different unit in either
// place would break the ttl sums.
std::int64_t spool_now() { return unix_seconds_now(); }

// Sender "a1" with body "hi" gives "__REPLY_TO__:a1\nhi"; an empty sender gives the body
// unchanged, without a prefix line.
std::string delivery_text(std::string_view sender, std::string_view body) {
    if (sender.empty()) return std::string(body);
    std::string text(kReplyPrefix);
    text += sender;
    text += '\n';
    text += body;
    return text;
}

// Undoes delivery_text except for line feeds at the end of the body, which are dropped:
// "__REPLY_TO__:a1\nhi\n" gives "a1" and "hi".
std::pair<std::string, std::string> split_delivery_text(std::string_view text) {
    if (text.starts_with(kReplyPrefix)) {
        const std::string_view rest = text.substr(kReplyPrefix.size());
        // The first line feed ends the sender, so later ones stay in the body. A prefix with no
        // line feed after it is not a header, and the whole text is then returned as the body.
        if (const auto line_feed = rest.find('\n'); line_feed != std::string_view::npos) {
            return {std::string(rest.substr(0, line_feed)),
                    std::string(without_trailing_line_feeds(rest.substr(line_feed + 1)))};
        }
    }
    return {std::string(), std::string(without_trailing_line_feeds(text))};
}

}  // namespace vyr::common
