// The installed broker's own certificate: an authority made for this user
// and the server certificate it signed, kept in the prefix's tls/ folder
// (owner-only): authority.pem, server.pem and server.key. The authority's
// private key is never kept: it is destroyed as soon as the server
// certificate is signed.
//
// Credentials that another user could have put there (a folder or file not
// this user's own, writable by others, or a symbolic link) are refused like
// any unsafe prefix entry. Credentials whose content is not what the broker
// made (changed by hand, damaged, unreadable, not belonging together) are
// made anew, with a line saying why.
//
// Functions here touch only the prefix; callers serialise them (start-up,
// then the trust keeper's thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/loopback_credentials.h"
#include "platform/result.h"

// Where the credentials live, from the prefix in use.
struct LocalCredentialPaths {
    std::string folder;
    std::string authority;
    std::string certificate;
    std::string key;
};
LocalCredentialPaths LocalCredentialFiles();

// The credentials as read or made, and what they say.
struct LocalCredentials {
    std::string authorityPem;
    std::string certificatePem;
    std::string keyPem;
    platform::CertificateFacts server;
};

// The settings of the certificate, read from the key
// HKEY_CURRENT_USER\SOFTWARE\Dovrane\DvZelBroker\Certificate: "ValidityDays" (the server
// certificate's validity, 1 to 825 days, 825 by default) and
// "CheckSeconds" (how often the certificate is checked while the broker
// runs, 1 to 86400, a day by default). Values out of range are brought
// into it.
struct CertificateSettings {
    int validityDays = 825;
    std::chrono::seconds checkInterval{86400};
};
CertificateSettings ReadCertificateSettings();

// "DvZelBroker local authority for <login>": the authority's subject and the
// name it has in every trust store.
std::string LocalAuthorityName();

// Loads the credentials, or makes them (writing the three files) when none
// are there or those there are unusable; `lines` receives one line for each
// thing done. An error only for an unsafe entry or when nothing usable can
// be made.
platform::Result<LocalCredentials> LoadOrMakeLocalCredentials(const CertificateSettings& settings,
                                                              std::vector<std::string>& lines);

// Makes new credentials and replaces the files with them.
platform::Result<LocalCredentials> MakeLocalCredentials(const CertificateSettings& settings);

// Why a server certificate must be renewed at `nowUnixSeconds`: it has less
// than 30 days left, has expired, or is not valid yet (the clock was far
// ahead when it was made). Nothing when it is good.
std::optional<std::string> RenewalReason(const platform::CertificateFacts& server, std::int64_t nowUnixSeconds);

// Removes the credential files and their folder.
platform::Result<void> RemoveLocalCredentials();

// The date of a Unix time as "YYYY-MM-DD HH:MM UTC".
std::string UtcDate(std::int64_t unixSeconds);
