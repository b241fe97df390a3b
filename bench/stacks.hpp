// The three stacks of quic_stacks_bench, each as a raw client and the smallest server that
// answers the benchmark's request frames (stack_reply.hpp): TLS over TCP and QUIC on
// OpenSSL (stack_openssl.cpp), QUIC on ngtcp2 with GnuTLS (stack_ngtcp2.cpp). Each server
// serves one connection on a thread of its own, pinned to one core, so its CPU time and
// system calls are its own.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "stack_reply.hpp"

namespace quorvelin::bench::stacks {

struct ServerFiles {
    std::string certificate;  // PEM chain of the server
    std::string key;
    std::string ca;  // what the clients trust
};

// The ALPN protocols in wire form: the clients offer them, the servers take the first.
struct Alpn {
    std::string wire;
};

// Knobs of the OpenSSL QUIC client, to measure which of its costs are configuration.
struct OpenSslQuicOptions {
    bool single_thread_domain = false;  // SSL_DOMAIN_FLAG_SINGLE_THREAD: no engine locking
    bool explicit_events = true;        // one SSL_handle_events per wake, not per call
};

// A thread that runs `serve(stop_fd)` until the descriptor becomes readable; its CPU clock
// and thread ID are there for the measurements.
class ServerThread {
  public:
    ServerThread(int cpu, std::function<void(int stop_fd)> serve);
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;
    ~ServerThread();
    pid_t tid() const { return tid_.load(); }
    double cpu_seconds() const;

  private:
    int stop_[2] = {-1, -1};
    std::atomic<pid_t> tid_{0};
    clockid_t clock_{};
    std::atomic<bool> clock_ready_{false};
    std::thread thread_;
};

class StackServer {
  public:
    virtual ~StackServer() = default;
    virtual unsigned short port() const = 0;
    virtual const ServerThread& thread() const = 0;
};

class StackClient {
  public:
    virtual ~StackClient() = default;
    // Sends `request` `count` times, at most `in_flight` at once (each on its own stream
    // where the transport has streams, pipelined on the connection where it has not), and
    // reads every response frame whole. False on any failure, after saying why on stderr.
    virtual bool run(std::span<const std::uint8_t> request, int count, int in_flight) = 0;
};

using ServerPtr = std::unique_ptr<StackServer>;
using ClientPtr = std::unique_ptr<StackClient>;

// Null after saying why on stderr.
ServerPtr start_tls_server(const ServerFiles& files, const Alpn& alpn, const Answerer& answerer,
                           int cpu);
ServerPtr start_openssl_quic_server(const ServerFiles& files, const Alpn& alpn,
                                    const Answerer& answerer, int cpu);
ServerPtr start_ngtcp2_server(const ServerFiles& files, const Alpn& alpn, const Answerer& answerer,
                              int cpu);

ClientPtr connect_tls_client(unsigned short port, const ServerFiles& files, const Alpn& alpn);
ClientPtr connect_openssl_quic_client(unsigned short port, const ServerFiles& files,
                                      const Alpn& alpn, int streams,
                                      const OpenSslQuicOptions& options);
ClientPtr connect_ngtcp2_client(unsigned short port, const ServerFiles& files, const Alpn& alpn,
                                int streams);

// The length of the response frame at the start of `bytes`: 0 while more are needed, -1
// for bytes that are no frame.
long response_frame_length(std::span<const std::uint8_t> bytes);

}  // namespace quorvelin::bench::stacks
