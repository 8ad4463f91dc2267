// WebSocket over TLS: the certificate is checked against the trusted roots
// and the host, and a trusted server is reached.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "env_scope.hpp"
#include "mcp/bootstrap.hpp"
#include "mcp/ws_transport.hpp"
#include "mcp_test_support.hpp"

namespace runtime::mcp_bridge {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using mcp_test::CapturedFile;
using nlohmann::json;

// OpenSSL's types are opaque and have their own free functions, so `unique_ptr` needs these
// deleters.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};

// A self-signed certificate for 127.0.0.1, made fresh for the test.
struct SelfSigned {
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  std::unique_ptr<X509, CertFree> cert;

  // Fills in the certificate field by field and signs it last, because the signature covers all
  // the fields set before it.
  SelfSigned() : key(EVP_EC_gen("P-256")), cert(X509_new()) {
    // The stored version counts from zero, so 2 means X.509 version 3, the one that allows
    // extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from a minute ago until an hour from now; the start in the past leaves room for small
    // clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The first -1 has the length taken from the terminated string; the second appends the entry
    // at the end of the name.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, which makes the certificate its own root: trusting it
    // is enough to complete the chain.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The extension code wants an issuer and a subject certificate, and both are this one.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    // A host given as an IP address is matched against the IP entries of this extension, not
    // against the common name, so the name above would not be enough.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    // The certificate takes a copy of the extension, so the original is still ours to free.
    X509_add_ext(cert.get(), san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert.get(), key.get(), EVP_sha256());
  }

  // Writes the certificate without its key, which is all that a file of trusted roots needs.
  void write_pem(const std::filesystem::path& path) const {
    std::FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, cert.get());
    std::fclose(f);
  }
};

// Serves WebSocket over TLS on loopback until destroyed: initialize, the
// tool list and echo calls, one connection at a time.
class FakeWssServer {
 public:
  // The certificate and key go into the TLS context before the thread starts, as the first
  // handshake may come right after. The thread is started in the body because `serve()` reads
  // `stopping_`, which is declared after `thread_`.
  explicit FakeWssServer(const SelfSigned& identity) : acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
    SSL_CTX_use_certificate(tls_.native_handle(), identity.cert.get());
    SSL_CTX_use_PrivateKey(tls_.native_handle(), identity.key.get());
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  // The flag has to be set before the connection that wakes the blocked accept, or the thread
  // would take it for a client and start a TLS handshake with it.
  ~FakeWssServer() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket poke(ioc_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const { return "wss://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  void serve() {
    while (!stopping_) {
      tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), tls_);
      // The TLS handshake has to finish before the WebSocket one, which travels inside it. A
      // client that refuses the certificate makes it fail, and the server then waits for the next
      // connection.
      ws.next_layer().handshake(net::ssl::stream_base::server, ec);
      if (ec) continue;
      ws.accept(ec);
      if (ec) continue;
      while (true) {
        beast::flat_buffer in;
        ws.read(in, ec);
        if (ec) break;
        const json m = json::parse(beast::buffers_to_string(in.data()));
        // A message without an id is a notification and must not be answered.
        if (!m.contains("id")) continue;
        // Methods not handled below, initialize among them, get this empty object as their result.
        json result = json::object();
        const std::string method = m["method"];
        if (method == "tools/list") result = json::parse(R"({"tools":[{"name":"echo"}]})");
        if (method == "tools/call") {
          result = json{{"content", json::array({{{"type", "text"}, {"text", m["params"]["arguments"]["text"]}}})}};
        }
        ws.text(true);
        // Uses the error code, as a throw here would leave the thread's function and terminate the
        // program.
        ws.write(net::buffer(json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", result}}.dump()), ec);
        if (ec) break;
      }
    }
  }

  net::io_context ioc_;
  net::ssl::context tls_{net::ssl::context::tls_server};
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

McpConfigCollection wss_server(const std::string& url) {
  return {{"secure", {ConfigSource::Project, McpWebSocketServerConfig{url, {}, std::nullopt}}}};
}

TEST(SecureWebSocket, AnUntrustedCertificateIsRefused) {
  SelfSigned identity;
  FakeWssServer server(identity);
  mcp_test::TempDir dir;
  // Trust only an empty set of roots, whatever the machine trusts.
  std::ofstream(dir.path() / "none.pem") << "";
  testing_support::EnvScope env;
  // Both variables are set because OpenSSL looks in a file and in a directory. The directory is
  // searched by hashed file names, so `none.pem` in it is not picked up.
  env.set("SSL_CERT_FILE", (dir.path() / "none.pem").string()).set("SSL_CERT_DIR", dir.path().string());
  // Opened directly first, because this error carries the reason, while the bootstrap below
  // reports only the server's name.
  auto socket = open_websocket(server.url(), {}, std::chrono::milliseconds{5000});
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().rfind("WebSocket connect failed: ", 0), 0u) << socket.error();
  EXPECT_NE(socket.error().find("certificate verify failed"), std::string::npos) << socket.error();

  CapturedFile err;
  BootstrapOptions options;
  options.diagnostics = err.file();
  EXPECT_TRUE(bootstrap_mcp_servers(wss_server(server.url()), options).empty());
  EXPECT_EQ(err.text(), "[mcp] WebSocket connection failed for secure\n");
}

TEST(SecureWebSocket, ATrustedServerIsReachedAndCalled) {
  SelfSigned identity;
  FakeWssServer server(identity);
  mcp_test::TempDir dir;
  identity.write_pem(dir.path() / "ca.pem");
  testing_support::EnvScope env;
  // The server's own certificate is the only trusted root here, so the success does not depend on
  // the machine's roots.
  env.set("SSL_CERT_FILE", (dir.path() / "ca.pem").string()).set("SSL_CERT_DIR", dir.path().string());
  CapturedFile err;
  BootstrapOptions options;
  options.diagnostics = err.file();
  auto connections = bootstrap_mcp_servers(wss_server(server.url()), options);
  ASSERT_EQ(connections.size(), 1u) << err.text();
  EXPECT_EQ(connections[0].tools[0].qualified_name, "mcp__secure__echo");
  EXPECT_EQ(call_tool(connections[0], "echo", json{{"text", "over tls"}}), "over tls");
}

}  // namespace
}  // namespace runtime::mcp_bridge
