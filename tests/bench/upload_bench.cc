// Benchmark (not a test): upload throughput. Prints, measured in one run:
//  - what one core of this machine does with the bytes: AES-256-GCM
//    decryption and SHA-256, 49152-byte chunks, through OpenSSL's EVP calls;
//    and SHA-256 alone again in each round, beside that round's uploads,
//    since a server that hashes on one core cannot receive faster;
//  - what the test client costs: masking, and masking + TLS encryption into
//    memory that is thrown away;
//  - the upload rate of a bare libwebsockets server (bare_upload_server: same
//    library, receive buffer and certificate, only writes and hashes) and of
//    the real broker, with the same client and the same bytes, and the
//    broker's rate as a share of the bare server's;
//  - per upload, the CPU time of the server and of the sending thread, and
//    how busy the whole machine was (other work skews the rates); and the
//    broker's CPU per GiB split into its service thread and the rest (the
//    file's worker), which gives the rate it reaches with a core for each
//    however busy the machine is;
//  - the resident memory of each server before, at the peak of and after an
//    upload, sampled every 256 ms from a thread of its own;
//  - how long another page of the broker waits for the answer to a short
//    message while the upload runs (one every 10 ms, answered on the same
//    service thread that receives the upload).
// UPLOAD_BENCH_MIB (environment) sets the upload's size, 256 MiB by default
// (UPLOAD_BENCH_MIB=1024 for 1 GiB), and UPLOAD_BENCH_ROUNDS the rounds, 5.
// Each round uploads to both servers, each file into a place of its own that
// is gone before the next round: the broker's with its session, which each
// round opens and ends, the bare server's deleted here; so both servers start
// each round alike.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/bench/proc_figures.h"
#include "tests/session/broker_fixture.h"
#include "tests/session/session_tokens.h"
#include "tests/session/uploads.h"

extern char** environ;

namespace dvtest {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kFrameBytes = 49152;
constexpr int kBarePort = 19878;

// A positive whole number from the environment, or `fallback`.
std::size_t Setting(const char* name, std::size_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr) return fallback;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return end != text && *end == '\0' && value > 0 ? static_cast<std::size_t>(value) : fallback;
}

double MiBPerSecond(std::size_t bytes, Clock::duration elapsed) {
    return static_cast<double>(bytes) / static_cast<double>(kMiB) / std::chrono::duration<double>(elapsed).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The value below which `share` (0 to 1) of `values` lie.
double Percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// CPU time of the calling thread, in seconds.
double CallingThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// SHA-256 of `data` on this thread, 49152 bytes per call, in MiB/s; in
// `perCpuSecond`, MiB per second of this thread's CPU time, which other work
// on the machine does not lower.
double Sha256Rate(const std::string& data, double* perCpuSecond = nullptr) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    const double cpuStart = CallingThreadCpuSeconds();
    const auto start = Clock::now();
    for (std::size_t offset = 0; offset < data.size(); offset += kFrameBytes) {
        EVP_DigestUpdate(md, data.data() + offset, std::min(kFrameBytes, data.size() - offset));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(md, digest, &length);
    const auto elapsed = Clock::now() - start;
    if (perCpuSecond != nullptr) {
        *perCpuSecond = static_cast<double>(data.size()) / static_cast<double>(kMiB) /
                        std::max(1e-9, CallingThreadCpuSeconds() - cpuStart);
    }
    EVP_MD_CTX_free(md);
    return MiBPerSecond(data.size(), elapsed);
}

// Bytes that no compressor or cache shortcut helps with.
std::string RandomBytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::mt19937_64 random(20261215);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

// VmRSS of `pid` in KiB, from /proc; 0 when it cannot be read.
long ResidentKiB(pid_t pid) { return std::max(0L, StatusKiB(pid, "VmRSS:")); }

// Busy and total CPU time of the whole machine, from the first line of
// /proc/stat, in clock ticks; other work on the machine shows as the busy
// share beyond what the client and server account for.
struct MachineCpu {
    unsigned long long busy = 0;
    unsigned long long total = 0;
};

MachineCpu ReadMachineCpu() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    stat >> cpu;
    MachineCpu times;
    unsigned long long value = 0;
    for (int field = 0; field < 8 && stat >> value; ++field) {
        times.total += value;
        if (field != 3 && field != 4) times.busy += value;  // not idle, not iowait
    }
    return times;
}

// Samples a process's VmRSS every 256 ms on a thread it owns, from
// construction until Stop (or destruction), which joins the thread.
class RssSampler {
public:
    explicit RssSampler(pid_t pid) : pid_(pid), start_(ResidentKiB(pid)), peak_(start_) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                peak_.store(std::max(peak_.load(), ResidentKiB(pid_)));
                for (int i = 0; i < 16 && !stop_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(16));
            }
        });
    }
    ~RssSampler() { Stop(); }
    RssSampler(const RssSampler&) = delete;
    RssSampler& operator=(const RssSampler&) = delete;

    void Stop() {
        if (!thread_.joinable()) return;
        stop_.store(true);
        thread_.join();
        end_ = ResidentKiB(pid_);
        peak_.store(std::max(peak_.load(), end_));
    }

    long start() const { return start_; }
    long peak() const { return peak_.load(); }
    long end() const { return end_; }

private:
    const pid_t pid_;
    const long start_;
    std::atomic<long> peak_;
    long end_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Another page of the broker, on a connection of its own: from Start until
// Stop it sends "hello" every 10 ms and times each answer. Its thread is
// joined by Stop or the destructor.
class LatencyProbe {
public:
    bool Open() { return client_.Open(); }
    ~LatencyProbe() { Stop(); }

    void Start() {
        stop_.store(false);
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                const auto sent = Clock::now();
                if (!client_.SendText("hello") || client_.ReadText(std::chrono::seconds(30)) != "-2002") {
                    failed_ = true;
                    return;
                }
                roundTrips_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }

    // The round trips in ms since Start.
    std::vector<double> Stop() {
        if (thread_.joinable()) {
            stop_.store(true);
            thread_.join();
        }
        EXPECT_FALSE(failed_) << "the other page got no answer";
        return std::exchange(roundTrips_, {});
    }

private:
    WssClient client_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::vector<double> roundTrips_;  // the probe thread's until Stop joins it
    bool failed_ = false;
};

// The bare server as a child process, its output in `logPath`; stopped with
// SIGTERM (SIGKILL after 5 s) and reaped by the destructor.
class BareServer {
public:
    BareServer() = default;
    ~BareServer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, &status, WNOHANG) != 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    BareServer(const BareServer&) = delete;
    BareServer& operator=(const BareServer&) = delete;

    bool Start(const std::string& folder, const std::string& logPath) {
        const std::string secrets = DVZEL_TEST_SECRETS_DIR;
        std::vector<std::string> args = {BARE_UPLOAD_SERVER_BINARY, std::to_string(kBarePort),
                                         secrets + "/server.crt", secrets + "/server.key", folder};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int result = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (result != 0) pid_ = -1;
        return result == 0;
    }

    bool WaitUntilListening() const {
        for (int i = 0; i < 200; ++i) {
            if (PortAcceptsConnections(kBarePort)) return true;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) != 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

struct UploadResult {
    double rate = 0;       // MiB/s
    double serverCpu = 0;  // the server's CPU time over the wall time: 1.0 is one busy core
    double serverCpuPerGiB = 0;  // the server's CPU seconds per GiB received
    double mainCpuPerGiB = 0;    // the part of its main thread (the service thread)
    double clientCpu = 0;  // the same for the sending thread
    double machineBusy = 0;  // busy share of all the machine's cores, 0 to 1
    std::string localPath;   // where the server says it put the file
    long rssStart = 0, rssPeak = 0, rssEnd = 0;
    bool ok = false;
};

// One timed upload of `data` as `name` in kFrameBytes frames, from file_start
// to the file_result; `serverPid`'s memory is sampled meanwhile.
UploadResult TimedUpload(WssClient& client, pid_t serverPid, const std::string& name, const std::string& data,
                         const std::string& shaUpper, const std::string& shaLower) {
    UploadResult result;
    RssSampler sampler(serverPid);
    const double serverCpuStart = CpuSeconds(serverPid);
    const double mainCpuStart = ThreadCpuSeconds(serverPid, serverPid);
    const double clientCpuStart = CallingThreadCpuSeconds();
    const MachineCpu machineStart = ReadMachineCpu();
    const auto start = Clock::now();
    bool sent = client.SendText(json{{"type", "file_start"},
                                     {"fileName", name},
                                     {"fileSize", data.size()},
                                     {"expectedHash", shaUpper}}
                                    .dump());
    const std::string_view bytes(data);
    for (std::size_t offset = 0; sent && offset < bytes.size(); offset += kFrameBytes) {
        sent = client.SendBinary(bytes.substr(offset, kFrameBytes));
    }
    sent = sent && client.SendText(json{{"type", "file_end"}, {"fileName", name}, {"sha256", shaLower}}.dump());
    const std::string replyText = sent ? client.ReadText(std::chrono::seconds(120)).value_or("") : "";
    const auto elapsed = Clock::now() - start;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    result.clientCpu = (CallingThreadCpuSeconds() - clientCpuStart) / seconds;
    const double serverCpuSeconds = CpuSeconds(serverPid) - serverCpuStart;
    result.serverCpu = serverCpuSeconds / seconds;
    result.serverCpuPerGiB = serverCpuSeconds / (static_cast<double>(data.size()) / (1024.0 * kMiB));
    result.mainCpuPerGiB =
        (ThreadCpuSeconds(serverPid, serverPid) - mainCpuStart) / (static_cast<double>(data.size()) / (1024.0 * kMiB));
    const MachineCpu machineEnd = ReadMachineCpu();
    if (machineEnd.total > machineStart.total) {
        result.machineBusy = static_cast<double>(machineEnd.busy - machineStart.busy) /
                             static_cast<double>(machineEnd.total - machineStart.total);
    }
    sampler.Stop();
    const json reply = json::parse(replyText, nullptr, false);
    EXPECT_TRUE(sent);
    EXPECT_EQ(reply.is_object() ? reply.value("result", "") : "", "ok") << replyText;
    result.ok = sent && reply.is_object() && reply.value("result", "") == "ok";
    if (reply.is_object()) result.localPath = reply.value("localPath", "");
    result.rate = MiBPerSecond(data.size(), elapsed);
    result.rssStart = sampler.start();
    result.rssPeak = sampler.peak();
    result.rssEnd = sampler.end();
    return result;
}

void PrintUpload(const char* who, int round, const UploadResult& r) {
    std::printf("  %-6s round %d: %6.1f MiB/s  CPU: server %3.0f%%, client thread %3.0f%% of a core, machine %3.0f%% "
                "busy  server RSS start %ld KiB, peak %ld KiB, end %ld KiB%s\n",
                who, round + 1, r.rate, 100.0 * r.serverCpu, 100.0 * r.clientCpu, 100.0 * r.machineBusy, r.rssStart,
                r.rssPeak, r.rssEnd, r.ok ? "" : "   (FAILED)");
}

// What one core does with the bytes: each 49152-byte chunk decrypted
// (AES-256-GCM, its own IV and tag, like a TLS record) and its plaintext
// hashed; also each half alone.
void OneCoreReference(const std::string& data, const std::string& shaLower) {
    const std::size_t chunks = (data.size() + kFrameBytes - 1) / kFrameBytes;
    unsigned char key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
    auto ivOf = [](std::size_t chunk, unsigned char (&iv)[12]) {
        std::memset(iv, 0, sizeof iv);
        std::memcpy(iv + 4, &chunk, sizeof chunk);
    };

    std::string sealed(data.size(), '\0');
    std::vector<unsigned char> tags(chunks * 16);
    {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr), 1);
        for (std::size_t c = 0; c < chunks; ++c) {
            unsigned char iv[12];
            ivOf(c, iv);
            const std::size_t offset = c * kFrameBytes;
            const int length = static_cast<int>(std::min(kFrameBytes, data.size() - offset));
            int out = 0;
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
            EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(sealed.data() + offset), &out,
                              reinterpret_cast<const unsigned char*>(data.data() + offset), length);
            EVP_EncryptFinal_ex(ctx, nullptr, &out);
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tags.data() + c * 16);
        }
        EVP_CIPHER_CTX_free(ctx);
    }

    std::vector<unsigned char> plain(kFrameBytes);
    auto pass = [&](bool decrypt, bool hash, std::string& digestHex) {
        EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex(cipher, EVP_aes_256_gcm(), nullptr, key, nullptr);
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
        int failures = 0;
        const auto start = Clock::now();
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::size_t offset = c * kFrameBytes;
            const int length = static_cast<int>(std::min(kFrameBytes, data.size() - offset));
            const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data.data() + offset);
            if (decrypt) {
                unsigned char iv[12];
                ivOf(c, iv);
                int out = 0;
                EVP_DecryptInit_ex(cipher, nullptr, nullptr, nullptr, iv);
                EVP_DecryptUpdate(cipher, plain.data(), &out,
                                  reinterpret_cast<const unsigned char*>(sealed.data() + offset), length);
                EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_SET_TAG, 16, tags.data() + c * 16);
                if (EVP_DecryptFinal_ex(cipher, plain.data() + out, &out) != 1) ++failures;
                bytes = plain.data();
            }
            if (hash) EVP_DigestUpdate(md, bytes, static_cast<std::size_t>(length));
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLength = 0;
        EVP_DigestFinal_ex(md, digest, &digestLength);
        const auto elapsed = Clock::now() - start;
        static constexpr char kDigits[] = "0123456789abcdef";
        digestHex.clear();
        for (unsigned int i = 0; i < digestLength; ++i) {
            digestHex.push_back(kDigits[digest[i] >> 4]);
            digestHex.push_back(kDigits[digest[i] & 0x0f]);
        }
        EVP_MD_CTX_free(md);
        EVP_CIPHER_CTX_free(cipher);
        EXPECT_EQ(failures, 0) << "tags refused";
        return MiBPerSecond(data.size(), elapsed);
    };
    std::string digest;
    const double both = pass(true, true, digest);
    EXPECT_EQ(digest, shaLower) << "decryption did not give back the bytes";
    const double shaOnly = pass(false, true, digest);
    const double gcmOnly = pass(true, false, digest);
    std::printf("one core, %zu-byte chunks: AES-256-GCM decrypt + SHA-256 %.1f MiB/s "
                "(SHA-256 alone %.1f MiB/s, AES-256-GCM decrypt alone %.1f MiB/s)\n",
                kFrameBytes, both, shaOnly, gcmOnly);
}

// The client's own cost per byte: masking into its reused frame buffer, then
// masking + TLS encryption by a TLS connection made in memory (both ends in
// this process) whose output is thrown away.
void ClientOnly(const std::string& data) {
    const unsigned char mask[4] = {0x3c, 0xa5, 0x5a, 0xc3};
    std::vector<unsigned char> frame;
    const std::string_view bytes(data);
    auto start = Clock::now();
    for (std::size_t offset = 0; offset < bytes.size(); offset += kFrameBytes) {
        EncodeClientFrame(2, bytes.substr(offset, kFrameBytes), true, mask, frame);
    }
    const double maskRate = MiBPerSecond(data.size(), Clock::now() - start);

    const std::string secrets = DVZEL_TEST_SECRETS_DIR;
    SSL_CTX* serverCtx = SSL_CTX_new(TLS_server_method());
    SSL_CTX* clientCtx = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(serverCtx, (secrets + "/server.crt").c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(serverCtx, (secrets + "/server.key").c_str(), SSL_FILETYPE_PEM), 1);
    SSL* client = SSL_new(clientCtx);
    SSL* server = SSL_new(serverCtx);
    BIO* clientIn = BIO_new(BIO_s_mem());
    BIO* clientOut = BIO_new(BIO_s_mem());
    BIO* serverIn = BIO_new(BIO_s_mem());
    BIO* serverOut = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(clientIn, -1);
    BIO_set_mem_eof_return(serverIn, -1);
    SSL_set_bio(client, clientIn, clientOut);
    SSL_set_bio(server, serverIn, serverOut);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    auto move = [](BIO* from, BIO* to) {
        char buffer[16384];
        int n = 0;
        while ((n = BIO_read(from, buffer, sizeof buffer)) > 0) BIO_write(to, buffer, n);
    };
    bool clientDone = false;
    bool serverDone = false;
    for (int i = 0; i < 20 && !(clientDone && serverDone); ++i) {
        clientDone = SSL_do_handshake(client) == 1;
        move(clientOut, serverIn);
        serverDone = SSL_do_handshake(server) == 1;
        move(serverOut, clientIn);
    }
    ERR_clear_error();
    EXPECT_TRUE(clientDone && serverDone) << "in-memory TLS handshake failed";
    if (clientDone && serverDone) {
        int failures = 0;
        start = Clock::now();
        for (std::size_t offset = 0; offset < bytes.size(); offset += kFrameBytes) {
            EncodeClientFrame(2, bytes.substr(offset, kFrameBytes), true, mask, frame);
            if (SSL_write(client, frame.data(), static_cast<int>(frame.size())) != static_cast<int>(frame.size()))
                ++failures;
            (void)BIO_reset(clientOut);
        }
        const double tlsRate = MiBPerSecond(data.size(), Clock::now() - start);
        EXPECT_EQ(failures, 0);
        std::printf("client alone: masking %.1f MiB/s, masking + TLS encryption (%s) into a null sink %.1f MiB/s\n",
                    maskRate, SSL_get_cipher_name(client), tlsRate);
    }
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(clientCtx);
    SSL_CTX_free(serverCtx);
}

class UploadBench : public BrokerTest {
protected:
    // No log, as users run it; UPLOAD_BENCH_LOG=1 turns the console log on,
    // and the bench prints the lines in which the broker tells how long its
    // service thread waited for the upload's worker.
    unsigned LogLevel() const override { return Setting("UPLOAD_BENCH_LOG", 0) == 1 ? 3 : 0; }

    // The broker's log lines about its waits for the worker since `from`
    // (an offset into its standard output); the new offset.
    std::size_t PrintWorkerWaits(std::size_t from) {
        const std::string out = broker_->Stdout();
        std::istringstream lines(out.substr(std::min(from, out.size())));
        for (std::string line; std::getline(lines, line);) {
            const std::size_t at = line.find("FinishWrites waited");
            if (at != std::string::npos) std::printf("  broker log: %s\n", line.substr(at).c_str());
        }
        return out.size();
    }
};

TEST_F(UploadBench, Throughput) {
    const std::size_t uploadBytes = Setting("UPLOAD_BENCH_MIB", 256) * kMiB;
    const int rounds = static_cast<int>(Setting("UPLOAD_BENCH_ROUNDS", 5));
    const std::string data = RandomBytes(uploadBytes);
    const std::string shaUpper = Sha256Hex(data, true);
    const std::string shaLower = Sha256Hex(data, false);
    std::printf("upload of %zu MiB in %zu-byte binary frames; %u cores online\n", uploadBytes / kMiB, kFrameBytes,
                std::thread::hardware_concurrency());

    OneCoreReference(data, shaLower);
    ClientOnly(data);

    char folderTemplate[] = "/tmp/dvbare.XXXXXX";
    ASSERT_NE(mkdtemp(folderTemplate), nullptr);
    const std::string bareFolder = folderTemplate;
    std::vector<UploadResult> bare, broker;
    std::vector<double> shaRates, shaCpuRates, roundTrips;
    std::size_t logOffset = 0;
    {
        ASSERT_FALSE(PortAcceptsConnections(kBarePort)) << "port " << kBarePort << " is already in use";
        BareServer bareServer;
        ASSERT_TRUE(bareServer.Start(bareFolder, prefix_.Path("bare.log")));
        ASSERT_TRUE(bareServer.WaitUntilListening()) << prefix_.ReadFile("bare.log");

        WssClient bareClient;
        ASSERT_TRUE(bareClient.ConnectTls(kBarePort));
        ASSERT_EQ(bareClient.Upgrade(), 101) << bareClient.responseHead();
        LatencyProbe otherPage;
        ASSERT_TRUE(otherPage.Open());

        // Alternating rounds, so that a drift of the machine falls on both
        // alike. Each server's file is gone before the next round: the bare
        // server's is deleted here, the broker's goes with its session,
        // which ends with each round.
        for (int round = 0; round < rounds; ++round) {
            const std::string name = "bench_" + std::to_string(round) + ".bin";
            WssClient brokerClient;
            ASSERT_TRUE(IsAcceptedSessionAck(OpenSession(brokerClient)));
            if (round == 0) {
                std::printf("TLS: bare server %s, broker %s\n", bareClient.CipherName().c_str(),
                            brokerClient.CipherName().c_str());
            }

            double shaCpuRate = 0;
            shaRates.push_back(Sha256Rate(data, &shaCpuRate));
            shaCpuRates.push_back(shaCpuRate);
            std::printf("  SHA-256 round %d: %6.1f MiB/s on one core (%.1f MiB per CPU second)\n", round + 1,
                        shaRates.back(), shaCpuRate);

            bare.push_back(TimedUpload(bareClient, bareServer.pid(), name, data, shaUpper, shaLower));
            PrintUpload("bare", round, bare.back());
            std::filesystem::remove(bareFolder + "/" + name);

            otherPage.Start();
            broker.push_back(TimedUpload(brokerClient, broker_->pid(), name, data, shaUpper, shaLower));
            const std::vector<double> waits = otherPage.Stop();
            roundTrips.insert(roundTrips.end(), waits.begin(), waits.end());
            PrintUpload("broker", round, broker.back());
            logOffset = PrintWorkerWaits(logOffset);
            std::printf("  broker round %d: another page's answers: median %.2f ms, 99th percentile %.2f ms, "
                        "longest %.2f ms (%zu)\n",
                        round + 1, Percentile(waits, 0.5), Percentile(waits, 0.99), Percentile(waits, 1.0),
                        waits.size());
            brokerClient.Close();
            const std::string sessionFolder = std::filesystem::path(broker.back().localPath).parent_path();
            const auto deadline = Clock::now() + std::chrono::seconds(20);
            while (!sessionFolder.empty() && std::filesystem::exists(sessionFolder) && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_FALSE(std::filesystem::exists(sessionFolder)) << "the broker kept " << sessionFolder;
        }
    }
    std::filesystem::remove_all(bareFolder);

    auto figures = [](const std::vector<UploadResult>& results, auto member) {
        std::vector<double> values;
        for (const UploadResult& r : results) values.push_back(static_cast<double>(r.*member));
        return values;
    };
    const std::vector<double> bareRates = figures(bare, &UploadResult::rate);
    const std::vector<double> brokerRates = figures(broker, &UploadResult::rate);
    // Each round's broker rate against the SHA-256 rate of the same round.
    std::vector<double> shaShares;
    for (std::size_t i = 0; i < broker.size(); ++i) shaShares.push_back(brokerRates[i] / shaRates[i]);
    const double bareMedian = Median(bareRates);
    const double brokerMedian = Median(brokerRates);
    const double shaMedian = Median(shaRates);
    const double bareBest = *std::max_element(bareRates.begin(), bareRates.end());
    const double brokerBest = *std::max_element(brokerRates.begin(), brokerRates.end());
    const double shaBest = *std::max_element(shaRates.begin(), shaRates.end());
    std::printf("goal: the broker's upload rate at least 0.9 x the one-core SHA-256 rate, and above the bare "
                "(one-thread) server's\n");
    std::printf("upload, median of %d rounds: bare server %.1f MiB/s, broker %.1f MiB/s = %.1f%% of the bare server; "
                "one-core SHA-256 %.1f MiB/s, broker = %.2f x SHA-256 (median of the rounds' ratios)\n",
                rounds, bareMedian, brokerMedian, 100.0 * brokerMedian / bareMedian, shaMedian, Median(shaShares));
    std::printf("upload, best of %d rounds:   bare server %.1f MiB/s, broker %.1f MiB/s = %.1f%% of the bare server; "
                "one-core SHA-256 %.1f MiB/s, broker = %.2f x SHA-256\n",
                rounds, bareBest, brokerBest, 100.0 * brokerBest / bareBest, shaBest, brokerBest / shaBest);
    std::printf("machine busy during the uploads, median: bare rounds %.0f%%, broker rounds %.0f%% (of all cores)\n",
                100.0 * Median(figures(bare, &UploadResult::machineBusy)),
                100.0 * Median(figures(broker, &UploadResult::machineBusy)));
    // CPU time per byte depends less on what else runs on the machine.
    const double bareCpu = Median(figures(bare, &UploadResult::serverCpuPerGiB));
    const double brokerCpu = Median(figures(broker, &UploadResult::serverCpuPerGiB));
    std::printf("server CPU per GiB received, median: bare server %.2f s, broker %.2f s; per CPU second the broker "
                "receives %.1f%% as many bytes as the bare server\n",
                bareCpu, brokerCpu, 100.0 * bareCpu / brokerCpu);
    // Where the broker's CPU goes: its service thread, and the rest, nearly
    // all the file's worker. On a machine that gives each a core, the busier
    // of the two sets the rate, whatever else runs meanwhile; compared with
    // SHA-256 per CPU second, which is what one free core would hash.
    const double serviceCpu = Median(figures(broker, &UploadResult::mainCpuPerGiB));
    const double otherCpu = brokerCpu - serviceCpu;
    const double boundRate = 1024.0 / std::max(serviceCpu, otherCpu);
    const double shaCpuMedian = Median(shaCpuRates);
    std::printf("broker CPU per GiB, median: service thread %.2f s, other threads (the file's worker) %.2f s; with a "
                "core for each, at most %.1f MiB/s = %.2f x SHA-256 per CPU second (%.1f MiB/s)\n",
                serviceCpu, otherCpu, boundRate, boundRate / shaCpuMedian, shaCpuMedian);
    std::vector<double> growth;
    for (const UploadResult& r : broker) growth.push_back(static_cast<double>(r.rssPeak - r.rssStart));
    std::printf("broker resident memory during an upload of %zu MiB: grew by %.0f KiB at the peak (median), "
                "%.0f KiB at most\n",
                uploadBytes / kMiB, Median(growth), Percentile(growth, 1.0));
    std::printf("another page's answers during the broker's uploads: median %.2f ms, 99th percentile %.2f ms, "
                "longest %.2f ms (%zu)\n",
                Percentile(roundTrips, 0.5), Percentile(roundTrips, 0.99), Percentile(roundTrips, 1.0),
                roundTrips.size());
}

}  // namespace
}  // namespace dvtest
