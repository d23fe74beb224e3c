// TLS of connections to PostgreSQL queue managers: a server elsewhere is reached only when its
// certificate checks out against the trusted roots and the host name, so that the password
// never goes to a server that merely answers at the address. Real processes: a PostgreSQL server
// with a certificate made for the test, and a server that asks for the password in the clear.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "omramq.h"
#include "pg_tls.h"

using namespace omraxa_test;
namespace fs = std::filesystem;

namespace {

TEST(PgTlsTest, ServersElsewhereDefaultToVerifyFull) {
  struct Case {
    const char* host;
    const char* hostaddr;
    const char* mode;
  } cases[] = {
      {"127.0.0.1", "", ""},
      {"127.4.5.6", "", ""},
      {"::1", "", ""},
      {"::ffff:127.0.0.1", "", ""},
      {"localhost", "", ""},
      {"LocalHost", "", ""},
      {"/var/run/postgresql", "", ""},
      {"@abstract-socket", "", ""},
      {"", "", ""},  // libpq's default: the Unix socket
      {"localhost,127.0.0.1", "", ""},
      {"10.1.2.3", "", "verify-full"},
      {"db.example.com", "", "verify-full"},
      {"128.0.0.1", "", "verify-full"},
      {"::2", "", "verify-full"},
      {"0.0.0.0", "", "verify-full"},
      {"localhost.example.com", "", "verify-full"},
      {"127.0.0.1.example.com", "", "verify-full"},
      {"localhost,db.example.com", "", "verify-full"},  // any remote entry of a list
      {"db.example.com", "127.0.0.1", "verify-full"},   // the certificate is checked for the name
      {"localhost", "10.1.2.3", "verify-full"},         // the connection goes to the address
      {"", "127.0.0.1", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.host) + " / " + k.hostaddr);
    EXPECT_STREQ(k.mode, omramq::DefaultSslMode(k.host, k.hostaddr));
  }
}

// Sets (or with nullptr removes) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_.c_str(), old_->c_str(), 1) : unsetenv(name_.c_str()); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

const char* OrNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

std::string ErrorText() {
  char t[1000] = "";
  OMRA_ErrorText(t, sizeof t);
  return t;
}

struct Outcome {
  int reason = 0;    // of the connection, or of the put or get that failed
  std::string text;  // OMRA_ErrorText of that failure
};

// Connects with `connect`, puts a message on a queue and takes it back unchanged.
Outcome RoundTrip(const std::function<void(OMRA_HCONN*, int*, int*)>& connect) {
  Outcome o;
  OMRA_HCONN h = OMRA_HCONN_NONE;
  int cc = 0;
  connect(&h, &cc, &o.reason);
  if (o.reason) {
    o.text = ErrorText();
    return o;
  }
  OMRA_OD od{};
  od.iObjectType = OMRA_OT_Q;
  std::strcpy(od.strObjectName, "TLS.Q");
  OMRA_HOBJ q = OMRA_HOBJ_NONE;
  OMRA_Open(h, &od, 0, &q, &cc, &o.reason);
  const std::string sent = "carried under TLS";
  OMRA_MD md{};
  OMRA_PMO pmo{};
  pmo.Options = OMRA_PMO_NEW_MSG_ID;
  if (!o.reason) OMRA_Put(h, q, &md, &pmo, static_cast<long>(sent.size()), sent.data(), &cc, &o.reason);
  char buf[64] = "";
  long len = 0;
  OMRA_GMO gmo{};
  gmo.MatchOptions = OMRA_MO_MSG_ID;
  if (!o.reason) OMRA_Get(h, q, &md, &gmo, sizeof buf, buf, &len, &cc, &o.reason);
  if (o.reason) o.text = ErrorText();
  if (!o.reason && std::string(buf, static_cast<size_t>(len)) != sent) o.reason = -1, o.text = "the message changed";
  int dcc, drs;
  OMRA_Disconn(&h, 0, &dcc, &drs);
  return o;
}

// A queue-manager file of one manager, PGQM, with the given keys; OMRAMQ_CONFIG names it for
// the scope.
class QMgrFile {
 public:
  QMgrFile(const std::string& dir, const std::string& keys)
      : path_(dir + "/omramq.ini"), env_("OMRAMQ_CONFIG", path_.c_str()) {
    std::ofstream(path_) << "[QMgr]\nQMgrName=PGQM\n" << keys;
  }
  void Connect(OMRA_HCONN* h, int* cc, int* rs) const { OMRA_Conn("PGQM", h, cc, rs); }

 private:
  std::string path_;
  ScopedEnv env_;
};

// A throwaway certificate authority, a server certificate for "localhost" only (no address)
// signed by it, and a second authority that signed nothing, made with the openssl program.
struct Certs {
  std::string dir, ca, otherCa, serverCert, serverKey, log;
  bool ok = false;
  Certs() {
    dir = fs::temp_directory_path() / ("omraxa_certs_" + std::to_string(getpid()));
    fs::create_directories(dir);
    ca = dir + "/ca.crt";
    otherCa = dir + "/other-ca.crt";
    serverCert = dir + "/server.crt";
    serverKey = dir + "/server.key";
    log = dir + "/openssl.log";
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
    const std::string to = " >>" + log + " 2>&1";
    ok =
        std::system(("openssl req -x509" + key + " -subj /CN=omraxa-test-ca -keyout " + dir + "/ca.key -out " + ca + to)
                        .c_str()) == 0 &&
        std::system(("openssl req -x509" + key + " -subj /CN=omraxa-other-ca -keyout " + dir + "/other-ca.key -out " +
                     otherCa + to)
                        .c_str()) == 0 &&
        std::system(("openssl req -x509" + key + " -subj /CN=localhost -addext subjectAltName=DNS:localhost" +
                     " -addext basicConstraints=critical,CA:FALSE -CA " + ca + " -CAkey " + dir + "/ca.key" +
                     " -keyout " + serverKey + " -out " + serverCert + to)
                        .c_str()) == 0;
  }
  ~Certs() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Connections to a real PostgreSQL server that serves TLS with a certificate for "localhost":
// verify-full carries messages only when the root and the name match it; every refusal is
// reason 2059 with libpq's own words.
TEST(PgTlsTest, TheCertificateDecidesTheConnection) {
  if (!PgInstalled()) GTEST_SKIP() << "the PostgreSQL server is not installed";
  static Certs certs;
  ASSERT_TRUE(certs.ok) << "openssl failed, see " << certs.log;
  const PgServer& pg = PgTls(certs.serverCert, certs.serverKey);
  if (pg.host.empty()) GTEST_SKIP() << PgTlsError();
  const int port = std::atoi(pg.port.c_str());
  const std::string missing = certs.dir + "/no-such-root.crt";

  enum By { kName, kAddress };
  struct Case {
    const char* what;
    By by;
    std::string host, sslMode, rootCert;  // by name: the file's keys; by address: PGSSLMODE, PGSSLROOTCERT
    const char* failure;                  // nullptr: the message goes and comes back
    const char* starts = "queue database unreachable: ";
  } cases[] = {
      {"by name, verified", kName, "localhost", "verify-full", certs.ca, nullptr},
      {"by address, verified through the environment", kAddress, "localhost", "verify-full", certs.ca, nullptr},
      {"by address on loopback, nothing chosen", kAddress, "127.0.0.1", "", "", nullptr},
      {"by name, a root that did not sign it", kName, "localhost", "verify-full", certs.otherCa,
       "certificate verify failed"},
      {"by address, a root that did not sign it", kAddress, "localhost", "verify-full", certs.otherCa,
       "certificate verify failed"},
      {"by name, a name the certificate is not for", kName, "127.0.0.1", "verify-full", certs.ca,
       "does not match host name"},
      {"by name, no root certificate", kName, "localhost", "verify-full", missing, "root certificate file"},
      {"by name, an unknown mode", kName, "localhost", "verify-everything", certs.ca, "expected disable, allow",
       "SslMode of queue manager PGQM is verify-everything: "},
  };
  ScopedEnv password("PGPASSWORD", PgPassword());  // a queue manager by name has it from libpq
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Outcome o;
    if (k.by == kName) {
      std::string keys = "Host=" + k.host + "\nPort=" + pg.port + "\nUser=" + PgUser() + "\n";
      if (!k.sslMode.empty()) keys += "SslMode=" + k.sslMode + "\n";
      if (!k.rootCert.empty()) keys += "SslRootCert=" + k.rootCert + "\n";
      QMgrFile file(certs.dir, keys);
      o = RoundTrip([&](OMRA_HCONN* h, int* cc, int* rs) { file.Connect(h, cc, rs); });
    } else {
      ScopedEnv mode("PGSSLMODE", OrNull(k.sslMode)), root("PGSSLROOTCERT", OrNull(k.rootCert));
      o = RoundTrip([&](OMRA_HCONN* h, int* cc, int* rs) {
        OMRA_Connx(k.host.c_str(), port, PgUser(), PgPassword(), h, cc, rs);
      });
    }
    if (!k.failure) {
      EXPECT_EQ(0, o.reason) << o.text;
      continue;
    }
    EXPECT_EQ(OMRA_RC_Q_MGR_NOT_AVAILABLE, o.reason) << o.text;
    EXPECT_NE(std::string::npos, o.text.find(k.failure)) << o.text;
    EXPECT_EQ(0u, o.text.rfind(k.starts, 0)) << o.text;
    EXPECT_EQ(std::string::npos, o.text.find(PgPassword())) << o.text;
  }
}

// A server on a loopback port that speaks just enough of the PostgreSQL protocol to steal a
// password: it declines TLS, asks for the password in the clear and keeps what it is sent.
class PasswordTrap {
 public:
  PasswordTrap() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 8) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PasswordTrap() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) close(listen_);
  }
  PasswordTrap(const PasswordTrap&) = delete;
  PasswordTrap& operator=(const PasswordTrap&) = delete;

  int port() const { return port_; }
  // Passwords received since the last call.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(passwords_, {});
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval tv{5, 0};  // a client that stops talking does not hold the trap
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      Talk(fd);
      close(fd);
    }
  }

  static bool ReadAll(int fd, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      ssize_t r = recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r, n -= static_cast<size_t>(r);
    }
    return true;
  }
  static uint32_t Be32(const unsigned char* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  }
  static void Send(int fd, const std::string& s) { (void)!send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

  void Talk(int fd) {
    unsigned char head[8];
    for (int i = 0; i < 3; ++i) {  // TLS or GSS requests first, each declined
      if (!ReadAll(fd, head, 8)) return;
      uint32_t len = Be32(head), code = Be32(head + 4);
      if (len == 8 && (code == 80877103 || code == 80877104)) {
        Send(fd, "N");
        continue;
      }
      if (len < 8 || len > 10000) return;
      std::string rest(len - 8, '\0');  // the startup message's parameters
      if (!ReadAll(fd, rest.data(), rest.size())) return;
      Send(fd, std::string("R\0\0\0\x08\0\0\0\x03", 9));  // cleartext password, please
      unsigned char type, plen[4];
      if (!ReadAll(fd, &type, 1) || type != 'p' || !ReadAll(fd, plen, 4)) return;
      uint32_t n = Be32(plen);
      if (n < 5 || n > 10000) return;
      std::string password(n - 4, '\0');
      if (!ReadAll(fd, password.data(), password.size())) return;
      password.resize(std::strlen(password.c_str()));
      {
        std::lock_guard<std::mutex> lock(mu_);
        passwords_.push_back(password);
      }
      // Severity, code and text, each ended by a zero byte; the literal's own zero ends the list.
      static const char kFields[] = "SFATAL\0C28P01\0Mpassword authentication failed\0";
      const std::string fields(kFields, sizeof kFields);
      std::string e = "E";
      uint32_t elen = htonl(static_cast<uint32_t>(4 + fields.size()));
      e.append(reinterpret_cast<const char*>(&elen), 4);
      Send(fd, e + fields);
      return;
    }
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> passwords_;
};

// The attack: a server that answers for a remote host name (here "db.example.com", reached at
// 127.0.0.1 through hostaddr, so that nothing leaves this machine) declines TLS and asks for the
// password in the clear. Nothing chosen means verify-full and the password stays home; what
// PGSSLMODE or the file's SslMode chooses is used, the file first.
TEST(PgTlsTest, ThePasswordGoesOnlyWhereTheModeAllows) {
  PasswordTrap trap;
  ASSERT_NE(0, trap.port());
  const std::string dir = fs::temp_directory_path() / ("omraxa_trap_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string secret = "secret-for-the-trap";
  std::ofstream(dir + "/pg_service.conf") << "[remote]\nhost=db.example.com\nhostaddr=127.0.0.1\nport=" << trap.port()
                                          << "\nuser=" << PgUser() << "\npassword=" << secret << "\n";
  ScopedEnv serviceFile("PGSERVICEFILE", (dir + "/pg_service.conf").c_str());
  ScopedEnv noPassword("PGPASSWORD", nullptr), noRoot("PGSSLROOTCERT", nullptr), noService("PGSERVICE", nullptr);

  enum By { kName, kAddress };
  struct Case {
    const char* what;
    By by;
    const char* fileMode;  // SslMode of the queue-manager file
    const char* envMode;   // PGSSLMODE
    bool stolen;
  } cases[] = {
      {"by name, nothing chosen", kName, nullptr, nullptr, false},
      {"by name, PGSSLMODE=disable", kName, nullptr, "disable", true},
      {"by name, SslMode=verify-full over PGSSLMODE=disable", kName, "verify-full", "disable", false},
      {"by name, SslMode=disable over PGSSLMODE=verify-full", kName, "disable", "verify-full", true},
      {"by address, nothing chosen", kAddress, nullptr, nullptr, false},
      {"by address, PGSSLMODE=disable", kAddress, nullptr, "disable", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ScopedEnv mode("PGSSLMODE", k.envMode);
    Outcome o;
    if (k.by == kName) {
      QMgrFile file(dir, std::string("Service=remote\n") + (k.fileMode ? "SslMode=" + std::string(k.fileMode) : ""));
      o = RoundTrip([&](OMRA_HCONN* h, int* cc, int* rs) { file.Connect(h, cc, rs); });
    } else {
      ScopedEnv hostaddr("PGHOSTADDR", "127.0.0.1");
      o = RoundTrip([&](OMRA_HCONN* h, int* cc, int* rs) {
        OMRA_Connx("db.example.com", trap.port(), PgUser(), secret.c_str(), h, cc, rs);
      });
    }
    EXPECT_NE(0, o.reason);
    EXPECT_EQ(std::string::npos, o.text.find(secret)) << o.text;
    std::vector<std::string> got = trap.Take();
    if (k.stolen) {
      // The trap works: without TLS the password is its for the asking.
      EXPECT_EQ(std::vector<std::string>{secret}, got);
      continue;
    }
    EXPECT_TRUE(got.empty()) << got.front();
    EXPECT_EQ(OMRA_RC_Q_MGR_NOT_AVAILABLE, o.reason) << o.text;
    EXPECT_EQ(0u, o.text.rfind("queue database unreachable: ", 0)) << o.text;
    EXPECT_NE(std::string::npos, o.text.find("SSL")) << o.text;
  }
  fs::remove_all(dir);
}

}  // namespace
