// The incremental SHA-256 that the file receiver feeds as bytes arrive.
//
// The steps mirror what the receiver reports on failure: open the algorithm,
// create a hash on it, feed data, finish. The default implementation uses
// OpenSSL's EVP interface; tests substitute one that fails a chosen step.
// An object is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

class Sha256Hasher {
public:
    static constexpr std::size_t kDigestLength = 32;
    using Digest = std::array<std::uint8_t, kDigestLength>;

    virtual ~Sha256Hasher() = default;

    // Releases any hash and algorithm left from before, then fetches the
    // SHA-256 algorithm. False when it is not available.
    virtual bool OpenAlgorithm() = 0;
    // Starts a new hash on the opened algorithm. False on failure.
    virtual bool CreateHash() = 0;
    // Adds `size` bytes to the hash. False when no hash is open or it fails.
    virtual bool HashData(const void* data, std::size_t size) = 0;
    // Finishes the hash into `digest`. The hash and the algorithm are
    // released whether or not this succeeds.
    virtual bool FinishHash(Digest& digest) = 0;
    // Releases the hash and the algorithm; harmless when none is open.
    virtual void Close() = 0;
};

// SHA-256 through OpenSSL's EVP digest interface.
std::unique_ptr<Sha256Hasher> MakeOpenSslSha256();
