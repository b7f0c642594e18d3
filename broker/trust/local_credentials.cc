/*
 * Keeps the broker's own authority, server certificate and key as three PEM files in one folder
 * under the prefix. Loading reuses the set only when all three files can be read and pass a joint
 * check; otherwise a new set is issued, written and reported with the reason. Separate functions
 * read the settings that bound validity and check interval, tell when a certificate is due for
 * renewal, and delete the folder.
 */
#include "broker/trust/local_credentials.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/own_file.h"
#include "platform/prefix.h"
#include "platform/registry.h"

namespace {

constexpr const char* kSettingsKey = "SOFTWARE\\Dovrane\\DvZelBroker\\Certificate";
constexpr int kMaxValidityDays = 825;
constexpr std::int64_t kMaxCheckSeconds = 86400;
constexpr std::int64_t kRenewBeforeSeconds = 30 * 86400;
// A PEM certificate or key of the broker's own is a kilobyte or so.
constexpr std::size_t kMaxCredentialBytes = 64 * 1024;

std::int64_t NowSeconds() { return platform::NowUnixMillis() / 1000; }

// Errors on which LoadOrMakeLocalCredentials gives up instead of replacing the file. Other read
// errors, such as ENOENT, lead to a new set.
bool IsUnsafe(const platform::Error& error) {
    return error.code() == EPERM || error.code() == ELOOP || error.code() == EINVAL || error.code() == ENOTDIR;
}

}  // namespace

LocalCredentialPaths LocalCredentialFiles() {
    const std::string folder = platform::PrefixRoot() + "/tls";
    return {folder, folder + "/authority.pem", folder + "/server.pem", folder + "/server.key"};
}

CertificateSettings ReadCertificateSettings() {
    CertificateSettings settings;
    using platform::RegistryHive;
    if (auto days = platform::RegistryReadDword(RegistryHive::CurrentUser, kSettingsKey, "ValidityDays")) {
        // An absent value keeps the default; a stored 0 becomes 1 and 4000 becomes 825.
        settings.validityDays = static_cast<int>(std::clamp<std::uint32_t>(*days, 1, kMaxValidityDays));
    }
    if (auto seconds = platform::RegistryReadDword(RegistryHive::CurrentUser, kSettingsKey, "CheckSeconds")) {
        // Clamped as a 64-bit number, so the whole DWORD range fits: 0 becomes 1 and 100000
        // becomes 86400, one day.
        settings.checkInterval = std::chrono::seconds(std::clamp<std::int64_t>(*seconds, 1, kMaxCheckSeconds));
    }
    return settings;
}

// Both issuing and ForgetTrust take the name from here, so they agree on it for the same login
// name.
std::string LocalAuthorityName() { return "DvZelBroker local authority for " + platform::LoginName(); }

// Gives "?" when the time cannot be split into a date; 0 gives "1970-01-01 00:00 UTC".
std::string UtcDate(std::int64_t unixSeconds) {
    const std::time_t time = static_cast<std::time_t>(unixSeconds);
    std::tm parts{};
    char text[32] = "?";
    if (::gmtime_r(&time, &parts) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
    return text;
}

// Issues the set and reads its facts before touching the disk, so a failure there leaves existing
// files as they were. Writing stops at the first file that fails.
platform::Result<LocalCredentials> MakeLocalCredentials(const CertificateSettings& settings) {
    const LocalCredentialPaths paths = LocalCredentialFiles();
    platform::Result<platform::LoopbackCredentials> issued =
        platform::IssueLoopbackCredentials(LocalAuthorityName(), NowSeconds(), settings.validityDays);
    if (!issued) return issued.error();
    platform::Result<platform::CertificateFacts> facts = platform::ReadCertificateFacts(issued->serverCertificate);
    if (!facts) return facts.error();
    if (platform::Result<void> made = platform::CreateFolder(paths.folder, platform::kOwnerOnlyFolder); !made) {
        return made.error();
    }
    // The key first: a certificate on disk always has its key beside it.
    for (const auto& [path, data] : {std::pair{paths.key, &issued->serverKey},
                                     std::pair{paths.certificate, &issued->serverCertificate},
                                     std::pair{paths.authority, &issued->authorityCertificate}}) {
        if (platform::Result<void> written = platform::ReplaceFileAtomically(path, *data, platform::kOwnerOnlyFile);
            !written) {
            return written.error();
        }
    }
    return LocalCredentials{issued->authorityCertificate, issued->serverCertificate, issued->serverKey, *facts};
}

platform::Result<LocalCredentials> LoadOrMakeLocalCredentials(const CertificateSettings& settings,
                                                              std::vector<std::string>& lines) {
    const LocalCredentialPaths paths = LocalCredentialFiles();
    std::string whyNew;
    if (platform::Result<void> folder = platform::CheckOwnFolder(paths.folder); !folder) {
        // Only a missing folder means a first start. On any other error nothing is written there.
        if (folder.error().code() != ENOENT) return folder.error();
        whyNew = "none made yet";
    } else {
        LocalCredentials loaded;
        // The loop goes on after a file that is merely unreadable, because a later one may still
        // fail with an error that must stop the start. The first reason is the one kept for the
        // log line.
        for (const auto& [path, data] : {std::pair{paths.authority, &loaded.authorityPem},
                                         std::pair{paths.certificate, &loaded.certificatePem},
                                         std::pair{paths.key, &loaded.keyPem}}) {
            platform::Result<std::string> read = platform::ReadOwnFile(path, kMaxCredentialBytes);
            if (read) {
                *data = std::move(*read);
            } else if (IsUnsafe(read.error())) {
                return read.error();
            } else if (whyNew.empty()) {
                whyNew = read.error().text();
            }
        }
        // Still empty only when all three files were read.
        if (whyNew.empty()) {
            platform::Result<void> together =
                platform::CheckLoopbackCredentials(loaded.authorityPem, loaded.certificatePem, loaded.keyPem);
            platform::Result<platform::CertificateFacts> facts = platform::ReadCertificateFacts(loaded.certificatePem);
            if (together && facts) {
                loaded.server = *facts;
                return loaded;
            }
            // At least one of the two checks failed here, so facts.error() is read only when facts
            // holds an error.
            whyNew = !together ? together.error().text() : facts.error().text();
        }
    }
    platform::Result<LocalCredentials> made = MakeLocalCredentials(settings);
    if (!made) return platform::Error::Described("cannot make the certificate (" + made.error().text() + ")");
    lines.push_back("Certificate: made a new authority and server certificate in " + paths.folder + " (" + whyNew +
                    "), valid until " + UtcDate(made->server.notAfter));
    return made;
}

// Gives the reason to renew, or nothing while at least 30 days remain. The second of notAfter
// already counts as expired. Days are rounded down: with 2591999 seconds left the text is "29 days
// left", with exactly 2592000 there is no reason, and under a day it reads "0 days left".
std::optional<std::string> RenewalReason(const platform::CertificateFacts& server, std::int64_t now) {
    if (now < server.notBefore) return "not valid before " + UtcDate(server.notBefore) + ": the clock was ahead";
    if (now >= server.notAfter) return "expired on " + UtcDate(server.notAfter);
    const std::int64_t left = server.notAfter - now;
    if (left < kRenewBeforeSeconds) return std::to_string(left / 86400) + " days left";
    return std::nullopt;
}

// Removes the whole folder, with anything else that lies in it.
platform::Result<void> RemoveLocalCredentials() { return platform::RemoveTree(LocalCredentialFiles().folder); }
