#include "platform/rpc/tls.h"

#include <kj/debug.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

namespace zrl::rpc {
namespace {

// TLS 1.2's forward-secret AEAD suites; TLS 1.3 keeps OpenSSL's own, which are all of that kind.
constexpr const char* kTls12Ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// OpenSSL's queued errors as one text. They name files, algorithms and reasons, never key bytes.
std::string TakeErrors()
{
    std::string text;
    while (const unsigned long error = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(error, line, sizeof line);
        if (!text.empty())
            text += "; ";
        text += line;
    }
    return text.empty() ? "no detail" : text;
}

[[noreturn]] void Fail(const char* what)
{
    kj::throwFatalException(
        kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__, kj::str(what, ": ", TakeErrors())));
}

struct BioFree
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free
{
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct SslFree
{
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

BioPtr TextBio(const std::string& text)
{
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio)
        Fail("cannot read PEM text");
    return bio;
}

// An encrypted key is refused rather than asked for on a terminal.
int NoPassword(char*, int, int, void*)
{
    return 0;
}

// Every certificate of a PEM text, in order; fails on a malformed block or none at all.
template <typename Each>
void ForEachCertificate(const std::string& text, const char* what, Each each)
{
    BioPtr bio = TextBio(text);
    int count = 0;
    for (;;) {
        X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, &NoPassword, nullptr));
        if (!certificate)
            break;
        each(std::move(certificate));
        ++count;
    }
    const unsigned long last = ERR_peek_last_error();
    if (count > 0 && ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)
        ERR_clear_error();
    else
        Fail(what);
}

// A TLS connection over another stream. OpenSSL reads from and writes to memory; this class
// carries the bytes. What OpenSSL writes goes out in one ordered queue, whether a write, a read
// (a handshake message, an alert) or the close produced it.
class TlsStream final : public kj::AsyncIoStream
{
public:
    TlsStream(kj::Own<kj::AsyncIoStream> inner, SSL_CTX* context) : m_inner(kj::mv(inner)), m_ssl(SSL_new(context))
    {
        if (!m_ssl)
            Fail("cannot start a TLS connection");
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        if (in == nullptr || out == nullptr) {
            BIO_free(in);
            BIO_free(out);
            Fail("cannot start a TLS connection");
        }
        SSL_set_bio(m_ssl.get(), in, out);
        m_in = in;
        m_out = out;
        SSL_set_accept_state(m_ssl.get());
    }

    kj::Promise<void> Handshake()
    {
        return Drive([this] { return SSL_do_handshake(m_ssl.get()); }).then([](int done) {
            if (done == 0)
                kj::throwFatalException(KJ_EXCEPTION(DISCONNECTED, "the client hung up during the TLS handshake"));
        });
    }

    std::optional<std::string> ClientUser() const
    {
        X509* certificate = SSL_get0_peer_certificate(m_ssl.get());
        if (certificate == nullptr)
            return std::nullopt;
        // The handshake refuses a certificate that does not verify; this only makes sure of it.
        // NOLINTNEXTLINE(bugprone-suspicious-semicolon): the semicolon ends KJ_REQUIRE's expansion
        KJ_REQUIRE(SSL_get_verify_result(m_ssl.get()) == X509_V_OK, "unverified client certificate");
        X509_NAME* subject = X509_get_subject_name(certificate);
        const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
        if (index < 0)
            return std::string();
        unsigned char* text = nullptr;
        const int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
        if (length < 0)
            return std::string();
        std::string name(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
        OPENSSL_free(text);
        // "root\0..." must not pass as root wherever the name is used as a C string.
        if (name.find('\0') != std::string::npos)
            return std::string();
        return name;
    }

    kj::Promise<size_t> tryRead(void* buffer, size_t minBytes, size_t maxBytes) override
    {
        if (maxBytes == 0)
            return size_t{0};
        return Read(static_cast<kj::byte*>(buffer), minBytes, maxBytes, 0);
    }

    kj::Promise<void> write(const void* buffer, size_t size) override
    {
        return kj::evalNow([&] {
            Encrypt(buffer, size);
            Queue();
            return Sent();
        });
    }

    kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override
    {
        return kj::evalNow([&] {
            for (const auto& piece : pieces)
                Encrypt(piece.begin(), piece.size());
            Queue();
            return Sent();
        });
    }

    kj::Promise<void> whenWriteDisconnected() override { return m_inner->whenWriteDisconnected(); }

    void shutdownWrite() override
    {
        SSL_shutdown(m_ssl.get()); // queues the close notice; the peer's answer is not waited for
        ERR_clear_error();
        Queue();
        m_sent = m_sent.addBranch().then([this] { m_inner->shutdownWrite(); }).fork();
    }

    void abortRead() override { m_inner->abortRead(); }
    void getsockopt(int level, int option, void* value, uint* length) override
    {
        m_inner->getsockopt(level, option, value, length);
    }
    void setsockopt(int level, int option, const void* value, uint length) override
    {
        m_inner->setsockopt(level, option, value, length);
    }
    void getsockname(struct sockaddr* address, uint* length) override { m_inner->getsockname(address, length); }
    void getpeername(struct sockaddr* address, uint* length) override { m_inner->getpeername(address, length); }

private:
    // Runs an OpenSSL call until it gets through, feeding it what the peer sends. Resolves to the
    // call's positive answer, or to 0 once the peer has closed. What the call wrote goes out in
    // order without being waited for: a read never waits on the peer reading, and a send that
    // failed fails the next write.
    template <typename Call>
    kj::Promise<int> Drive(Call call)
    {
        if (m_ended)
            return 0;
        ERR_clear_error();
        const int answer = call();
        const int error = answer > 0 ? SSL_ERROR_NONE : SSL_get_error(m_ssl.get(), answer);
        Queue();
        switch (error) {
        case SSL_ERROR_NONE:
            return answer;
        case SSL_ERROR_ZERO_RETURN:
            m_ended = true;
            return 0;
        case SSL_ERROR_WANT_READ:
            return Fill().then([this, call](bool more) -> kj::Promise<int> {
                if (!more) {
                    m_ended = true;
                    return 0;
                }
                return Drive(call);
            });
        default: {
            // The alert OpenSSL queued tells the peer why, before the connection goes.
            auto failure =
                kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__, kj::str("TLS failed: ", TakeErrors()));
            return Sent().then(
                [failure = kj::mv(failure)]() mutable -> int { kj::throwFatalException(kj::mv(failure)); });
        }
        }
    }

    kj::Promise<size_t> Read(kj::byte* buffer, size_t minBytes, size_t maxBytes, size_t done)
    {
        const int most = static_cast<int>(std::min<size_t>(maxBytes, INT_MAX));
        return Drive([this, buffer, most] { return SSL_read(m_ssl.get(), buffer, most); })
            .then([this, buffer, minBytes, maxBytes, done](int got) -> kj::Promise<size_t> {
                const size_t n = static_cast<size_t>(got);
                if (n == 0 || n >= minBytes)
                    return done + n;
                return Read(buffer + n, minBytes - n, maxBytes - n, done + n);
            });
    }

    void Encrypt(const void* data, size_t size)
    {
        if (size == 0)
            return;
        ERR_clear_error();
        size_t written = 0;
        if (SSL_write_ex(m_ssl.get(), data, size, &written) != 1 || written != size)
            Fail("TLS write failed");
    }

    // Takes what OpenSSL wrote into the send queue.
    void Queue()
    {
        const size_t pending = BIO_ctrl_pending(m_out);
        if (pending == 0)
            return;
        auto bytes = kj::heapArray<kj::byte>(pending);
        size_t taken = 0;
        BIO_read_ex(m_out, bytes.begin(), pending, &taken);
        m_sent = m_sent.addBranch()
                     .then([this, bytes = kj::mv(bytes)]() mutable {
                         auto written = m_inner->write(bytes.begin(), bytes.size());
                         return written.attach(kj::mv(bytes));
                     })
                     .fork();
    }

    // Resolves once everything queued so far has been handed to the connection.
    kj::Promise<void> Sent() { return m_sent.addBranch(); }

    // Hands the peer's next bytes to OpenSSL; false at the end of the peer's stream.
    kj::Promise<bool> Fill()
    {
        return m_inner->tryRead(m_incoming.data(), 1, m_incoming.size()).then([this](size_t got) {
            if (got == 0)
                return false;
            size_t taken = 0;
            if (BIO_write_ex(m_in, m_incoming.data(), got, &taken) != 1 || taken != got)
                Fail("TLS read failed");
            return true;
        });
    }

    kj::Own<kj::AsyncIoStream> m_inner;
    SslPtr m_ssl;
    BIO* m_in = nullptr;                      // owned by m_ssl
    BIO* m_out = nullptr;                     // owned by m_ssl
    bool m_ended = false;                     // the peer closed: reads answer the end of the stream
    std::array<kj::byte, 16384> m_incoming{}; // one read at a time fills it
    kj::ForkedPromise<void> m_sent = kj::Promise<void>(kj::READY_NOW).fork(); // the send queue's tail
};

} // namespace

TlsServer::TlsServer(const TlsServerMaterial& material)
{
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr)
        Fail("cannot make a TLS context");
    KJ_ON_SCOPE_FAILURE(SSL_CTX_free(context));

    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                     SSL_OP_NO_TICKET);
    // Nothing resumes: every connection shows its certificate anew.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(context, 0);
    if (SSL_CTX_set_cipher_list(context, kTls12Ciphers) != 1)
        Fail("cannot set the TLS ciphers");

    bool first = true;
    ForEachCertificate(material.certificate, "cannot read the server certificate", [&](X509Ptr certificate) {
        if (first ? SSL_CTX_use_certificate(context, certificate.get()) != 1
                  : SSL_CTX_add1_chain_cert(context, certificate.get()) != 1)
            Fail("cannot use the server certificate");
        first = false;
    });
    {
        BioPtr bio = TextBio(material.key);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassword, nullptr);
        if (key == nullptr)
            Fail("cannot read the server key");
        const bool used = SSL_CTX_use_PrivateKey(context, key) == 1;
        EVP_PKEY_free(key);
        if (!used || SSL_CTX_check_private_key(context) != 1)
            Fail("the server key does not match its certificate");
    }

    if (!material.authorities.empty()) {
        X509_STORE* store = SSL_CTX_get_cert_store(context);
        ForEachCertificate(material.authorities, "cannot read the client authorities", [&](X509Ptr authority) {
            if (X509_STORE_add_cert(store, authority.get()) != 1 ||
                SSL_CTX_add_client_CA(context, authority.get()) != 1)
                Fail("cannot use a client authority");
        });
        // Asked for, not required: without a certificate the caller is anonymous. A certificate
        // that does not verify fails the handshake.
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        static constexpr unsigned char kSessionContext[] = "zrl-rpc";
        SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
    }
    m_context = context;
}

TlsServer::~TlsServer()
{
    SSL_CTX_free(m_context); // connections keep their own reference
}

kj::Promise<TlsAccepted> TlsServer::Accept(kj::Own<kj::AsyncIoStream> stream)
{
    auto tls = kj::heap<TlsStream>(kj::mv(stream), m_context);
    TlsStream& ref = *tls;
    return ref.Handshake().then([tls = kj::mv(tls)]() mutable {
        TlsAccepted accepted;
        accepted.user = tls->ClientUser();
        accepted.stream = kj::mv(tls);
        return accepted;
    });
}

} // namespace zrl::rpc
