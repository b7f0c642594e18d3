// File upload (file_start, binary frames, file_end) into the session's
// receiver. Service thread only; the Connection routes these here only when
// it is Authenticated, and binary frames only while the receiver is
// Receiving.
#include <cstdint>
#include <string>

#include "broker/foundation/log.h"
#include "codec/json_members.h"
#include "broker/session/message_handlers.h"
#include "broker/session/session_record.h"

namespace {

void ReplyFileError(PageConnection& connection, const platform::Error& error) {
    ReplyJson(connection, nlohmann::json{{"type", "file_result"}, {"result", "error"}, {"error", error.text()}});
}

// A frame's bytes could not be written or hashed, now or on the worker.
void ReplyChunkFailure(PageConnection& connection, const platform::Error& error) {
    LOG_WSS("Binary chunk write failed: %s", error.text().c_str());
    ReplyFileError(connection, error);
}

}  // namespace

void HandleFileStart(PageConnection& connection, const nlohmann::json& message) {
    const std::string name = TextMember(message, "fileName", NulInText::Kept);
    // The page's 32-bit size, as the receiver's unsigned count (-1 is 4294967295).
    const auto size = static_cast<std::uint32_t>(Int32Member(message, "fileSize", BooleanAsNumber::Zero));
    const std::string expectedHash = TextMember(message, "expectedHash", NulInText::Kept);
    // Accepted: no reply; the binary frames that follow carry the file.
    if (const platform::Result<void> started = connection.session().receiver.StartFile(name, size, expectedHash);
        !started) {
        ReplyFileError(connection, started.error());
    }
    LOG_WSS("file_start [%s] size=[%u]", name.c_str(), size);
}

void HandleFileChunk(PageConnection& connection, const unsigned char* data, std::size_t length) {
    const platform::Result<void> written = connection.session().receiver.WriteChunk(data, length);
    if (!written) ReplyChunkFailure(connection, written.error());
}

void HandleFileEnd(PageConnection& connection, const nlohmann::json& message) {
    DvFileReceiver& receiver = connection.session().receiver;
    const std::string hash = TextMember(message, "sha256", NulInText::Kept);
    const std::string name = TextMember(message, "fileName", NulInText::Kept);
    // The receiver's worker may still hold the last frames' bytes. When
    // writing or hashing them failed, the page hears it as from the frame
    // that failed, and then, as after any failed frame, that no file is open
    // any more.
    if (const platform::Result<void> finished = receiver.FinishWrites(); !finished) {
        ReplyChunkFailure(connection, finished.error());
    }
    const platform::Result<void> ended = receiver.EndFile(hash);
    if (ended) {
        ReplyJson(connection, nlohmann::json{{"type", "file_result"},
                                             {"result", "ok"},
                                             {"fileName", name},
                                             {"localPath", receiver.CurrentFilePath()}});
        LOG_WSS("file_end OK [%s]", name.c_str());
        return;
    }
    const std::string& error = ended.error().text();
    ReplyJson(connection,
              nlohmann::json{{"type", "file_result"}, {"result", "error"}, {"fileName", name}, {"error", error}});
    LOG_WSS("file_end FAILED [%s]: %s", name.c_str(), error.c_str());
}
