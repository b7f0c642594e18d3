// File upload (file_start, binary frames, file_end) into the session's
// receiver. Service thread only; callback_wss routes
// these here only for an authenticated, valid session, and binary frames only
// while the receiver is Receiving.
#include <cstdint>
#include <string>

#include "broker/foundation/log.h"
#include "codec/json_members.h"
#include "broker/session/message_handlers.h"
#include "broker/session/session_record.h"

namespace {

void ReplyFileError(lws* wsi, SessionRecord& record, const platform::Error& error) {
    QueueJsonReply(wsi, record,
                   nlohmann::json{{"type", "file_result"}, {"result", "error"}, {"error", error.text()}});
}

// A frame's bytes could not be written or hashed, now or on the worker.
void ReplyChunkFailure(lws* wsi, SessionRecord& record, const platform::Error& error) {
    LOG_WSS("Binary chunk write failed: %s", error.text().c_str());
    ReplyFileError(wsi, record, error);
}

}  // namespace

void HandleFileStart(lws* wsi, SessionRecord& record, const nlohmann::json& message) {
    const std::string name = TextMember(message, "fileName", NulInText::Kept);
    // The page's 32-bit size, as the receiver's unsigned count (-1 is 4294967295).
    const auto size = static_cast<std::uint32_t>(Int32Member(message, "fileSize", BooleanAsNumber::Zero));
    const std::string expectedHash = TextMember(message, "expectedHash", NulInText::Kept);
    // Accepted: no reply; the binary frames that follow carry the file.
    if (const platform::Result<void> started = record.receiver.StartFile(name, size, expectedHash); !started) {
        ReplyFileError(wsi, record, started.error());
    }
    LOG_WSS("file_start [%s] size=[%u]", name.c_str(), size);
}

void HandleFileChunk(lws* wsi, SessionRecord& record, const unsigned char* data, std::size_t length) {
    const platform::Result<void> written = record.receiver.WriteChunk(data, length);
    if (!written) ReplyChunkFailure(wsi, record, written.error());
}

void HandleFileEnd(lws* wsi, SessionRecord& record, const nlohmann::json& message) {
    const std::string hash = TextMember(message, "sha256", NulInText::Kept);
    const std::string name = TextMember(message, "fileName", NulInText::Kept);
    // The receiver's worker may still hold the last frames' bytes. When
    // writing or hashing them failed, the page hears it as from the frame
    // that failed, and then, as after any failed frame, that no file is open
    // any more.
    if (const platform::Result<void> finished = record.receiver.FinishWrites(); !finished) {
        ReplyChunkFailure(wsi, record, finished.error());
    }
    const platform::Result<void> ended = record.receiver.EndFile(hash);
    if (ended) {
        QueueJsonReply(wsi, record,
                       nlohmann::json{{"type", "file_result"},
                                      {"result", "ok"},
                                      {"fileName", name},
                                      {"localPath", record.receiver.CurrentFilePath()}});
        LOG_WSS("file_end OK [%s]", name.c_str());
        return;
    }
    const std::string& error = ended.error().text();
    QueueJsonReply(wsi, record,
                   nlohmann::json{{"type", "file_result"}, {"result", "error"}, {"fileName", name}, {"error", error}});
    LOG_WSS("file_end FAILED [%s]: %s", name.c_str(), error.c_str());
}
