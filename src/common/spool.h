#pragma once
// An agent's message queue: kivery/<id>/spool.db. Every operation opens its own connection
// and closes it before returning; nothing is cached between calls.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "common/kivery.h"
#include "common/sqlite_db.h"

namespace vyr::common {

/// A queued message handed out with its sender and time kept apart (start-up delivery).
struct SpoolRecord {
    std::string from_id;
    std::string body;
    std::int64_t created_at = 0;
};

/// A queued message as a watcher sees it, without taking it.
struct SpoolRow {
    std::int64_t id = 0;
    std::string from_id;
    std::string body;
    std::int64_t created_at = 0;
};

/// Which queued messages a take hands out: those not deferred, or every one; `records` is every
/// one with its time read as well (a row whose time cannot be read fails that take).
enum class TakeKind { ready, all, records };

/// A take in progress: every queued row of its kind as read at its start, oldest first, and the
/// connection that marks them. Its owner shows each row and then marks it, one by one, so that a
/// message is marked delivered only once its event is out.
struct SpoolTake {
    SqliteDb db;
    std::vector<SpoolRow> rows;
};

/// kivery/<id>/spool.db.
Path spool_file(std::string_view id, const Path& kivery);

/// Opens kivery/<id>/spool.db, creating the perch folder and the messages table when missing.
std::expected<SqliteDb, Error> open_spool(std::string_view id, const Path& kivery);

/// Deletes queued rows whose time to live ran out before the current second.
std::expected<void, Error> purge_expired(const SqliteDb& db);

/// Queues one message for the recipient and sets its .has-messages marker.
std::expected<void, Error> spool_message(std::string_view recipient, std::string_view sender,
                                         std::string_view body, const Path& kivery);

/// Queues one message as spool_message does and returns the row id it got. A fired pulse passes
/// its serial, which the row keeps (pulse_serial; NULL for every other message).
std::expected<std::int64_t, Error> queue_message(std::string_view recipient, std::string_view sender,
                                                 std::string_view body, const Path& kivery,
                                                 std::optional<std::int64_t> pulse_serial = std::nullopt);

/// Opens the spool and reads the queued rows of the kind (after the expiry purge); marks nothing.
std::expected<SpoolTake, Error> begin_take(std::string_view id, const Path& kivery, TakeKind kind);

/// Marks one row of the take delivered.
std::expected<void, Error> mark_taken(const SpoolTake& take, std::int64_t row_id);

/// Every queued, unexpired message, marking and purging nothing; an agent without a spool has
/// none (nothing is created).
std::expected<std::vector<SpoolRow>, Error> read_queued_messages(std::string_view id, const Path& kivery);

/// Takes every queued message that is not deferred, as delivery texts, oldest first.
std::expected<std::vector<std::string>, Error> take_ready_messages(std::string_view id, const Path& kivery);

/// Takes every queued message, deferred ones included, as delivery texts.
std::expected<std::vector<std::string>, Error> take_all_messages(std::string_view id, const Path& kivery);

/// Takes every queued message with sender, body and time apart.
std::expected<std::vector<SpoolRecord>, Error> take_all_records(std::string_view id, const Path& kivery);

/// Every queued message, marking nothing.
std::expected<std::vector<SpoolRow>, Error> peek_messages(std::string_view id, const Path& kivery);

/// Queued, not deferred, unexpired messages.
std::expected<std::int64_t, Error> count_ready_messages(std::string_view id, const Path& kivery);

/// Whole Unix seconds; a clock before 1970 is a fatal stop.
std::int64_t spool_now();

/// "__REPLY_TO__:<sender>\n<body>", or the body alone when there is no sender.
std::string delivery_text(std::string_view sender, std::string_view body);

/// (sender, body) of a delivery or wire text: the sender only when the text starts with
/// "__REPLY_TO__:" and has a line feed after it; trailing line feeds of the body are dropped.
std::pair<std::string, std::string> split_delivery_text(std::string_view text);

}  // namespace vyr::common
