/*
 * Builds the fixtures declared in fixtures.h: a SQLite queue-manager folder named by
 * OMRAMQ_CONFIG, and PostgreSQL servers made with initdb and pg_ctl in temporary folders. Each
 * fixture is a function-local static, so it is built on first use, and its destructor stops the
 * server and removes the folder at exit. A server that fails to come up leaves an empty host and a
 * text in its error field, and callers test for that. Packets have a fixed 126-byte header and a
 * patterned body. Tests run code in forked children through StartChild and WaitChild.
 */
#include "fixtures.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace omraxa_test {
namespace fs = std::filesystem;

namespace {

// mkdtemp replaces the XXXXXX in place; the process aborts when it fails, since every fixture
// needs the folder.
std::string TempDir(const char* tag) {
  std::string templ = (fs::temp_directory_path() / (std::string("omraxa_") + tag + "_XXXXXX")).string();
  if (!mkdtemp(templ.data())) std::abort();
  return templ;
}

// Gives the shell's exit code, or -1 when the command ended by a signal.
int Run(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Binding port 0 on loopback lets the kernel pick a free port, which is read back and released for
// the server to take.
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

const char* const kPgBin = "/usr/lib/postgresql/15/bin";

// The constructor returns early on any failure, with error set and started false; prefix runs the
// server commands as postgres when the tests run as root.
struct PgInstance {
  PgServer server;
  std::string dir, error, prefix;
  bool started = false;

  // With a certificate and key (PEM files), the server also serves TLS with them.
  explicit PgInstance(const std::string& certFile = "", const std::string& keyFile = "") {
    const char* bin = kPgBin;
    dir = TempDir("pg");
    // The server refuses to run as root: run it as the postgres account then.
    if (geteuid() == 0) {
      prefix = "runuser -u postgres -- ";
      chmod(dir.c_str(), 0755);
      if (Run("chown postgres " + dir) != 0) {
        error = "chown failed";
        return;
      }
    }
    std::string tls;
    if (!certFile.empty()) {
      // The server reads its key only when it is private to the account it runs as.
      std::error_code ec;
      fs::copy_file(certFile, dir + "/server.crt", ec);
      if (!ec) fs::copy_file(keyFile, dir + "/server.key", ec);
      if (ec || chmod((dir + "/server.key").c_str(), 0600) != 0 ||
          (geteuid() == 0 && Run("chown postgres " + dir + "/server.crt " + dir + "/server.key") != 0)) {
        error = "cannot install the server certificate in " + dir;
        return;
      }
      tls = " -c ssl=on -c ssl_cert_file=" + dir + "/server.crt -c ssl_key_file=" + dir + "/server.key";
    }
    std::string data = dir + "/data";
    std::string pwfile = dir + "/pw";
    {
      // The superuser password holds the pid; local trust means the setup below connects without
      // it.
      std::ofstream(pwfile) << "super-" << getpid() << "\n";
      if (geteuid() == 0) Run("chown postgres " + pwfile);
    }
    if (Run(prefix + bin + "/initdb -D " + data +
            " -U postgres --auth-local=trust --auth-host=scram-sha-256 --pwfile=" + pwfile + " -E UTF8 >" + dir +
            "/initdb.log 2>&1") != 0) {
      error = "initdb failed, see " + dir + "/initdb.log";
      return;
    }
    // Each of up to three tries draws a new port, in case the one just picked was taken before the
    // server bound it.
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
      server.port = std::to_string(FreePort());
      std::string opts =
          "-c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -k " + dir + " -p " + server.port + tls;
      started = Run(prefix + bin + "/pg_ctl -D " + data + " -w -t 60 -l " + dir + "/server.log -o '" + opts +
                    "' start >/dev/null 2>&1") == 0;
    }
    if (!started) {
      error = "postgres did not start, see " + dir + "/server.log";
      return;
    }
    server.host = "127.0.0.1";
    // Role and database for the tests, over the local socket as the superuser.
    const char* keys[] = {"host", "port", "user", "dbname", nullptr};
    // A host that is a path is a socket folder to libpq, so the superuser connects locally under
    // the trust rule.
    const char* vals[] = {dir.c_str(), server.port.c_str(), "postgres", "postgres", nullptr};
    PGconn* c = PQconnectdbParams(keys, vals, 0);
    std::string sql = std::string("CREATE ROLE ") + PgUser() + " LOGIN PASSWORD '" + PgPassword() + "'";
    bool ok = PQstatus(c) == CONNECTION_OK;
    // The role is made before the database it owns; the loop stops at the first failure and keeps
    // its message.
    for (std::string s : {sql, std::string("CREATE DATABASE ") + PgUser() + " OWNER " + PgUser()}) {
      if (!ok) break;
      PGresult* r = PQexec(c, s.c_str());
      ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      if (!ok) error = PQresultErrorMessage(r);
      PQclear(r);
    }
    if (PQstatus(c) != CONNECTION_OK) error = PQerrorMessage(c);
    PQfinish(c);
    // An empty host is how callers see that the server cannot be used.
    if (!ok) server.host.clear();
  }

  ~PgInstance() {
    // Stopped only when it was started; the folder is removed either way.
    if (started) Run(prefix + kPgBin + "/pg_ctl -D " + dir + "/data -w -t 60 -m immediate stop >/dev/null 2>&1");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Started on the first call, stopped and removed at process exit.
PgInstance& PgInst() {
  static PgInstance inst;
  return inst;
}

struct SqliteDir {
  std::string dir;
  SqliteDir() {
    dir = TempDir("sqlite");
    // QM1 uses spaces around '=' and sets MaxDepth and DefaultPriority; QM2 sits in a second
    // section.
    std::ofstream(dir + "/omramq.ini") << "[QMgr]\nQMgrName = QM1\nDataFile = qm1.db\nMaxDepth = 1000\n"
                                          "DefaultPriority = 4\n\n[QMgr1]\nQMgrName=QM2\nDataFile=qm2.db\n";
    setenv("OMRAMQ_CONFIG", (dir + "/omramq.ini").c_str(), 1);
  }
  ~SqliteDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

// The first call creates the folder and sets OMRAMQ_CONFIG; later calls return the same path.
const std::string& SqliteSite() {
  static SqliteDir d;
  return d.dir;
}

const PgServer& Pg() { return PgInst().server; }
bool PgInstalled() { return access((std::string(kPgBin) + "/postgres").c_str(), X_OK) == 0; }

namespace {
PgInstance* g_pgTls = nullptr;
}  // namespace

// The static is built from the first call's files, and later arguments are ignored; g_pgTls lets
// PgTlsError report on it, and before any call it gives the not-started text.
const PgServer& PgTls(const std::string& certFile, const std::string& keyFile) {
  static PgInstance inst(certFile, keyFile);
  g_pgTls = &inst;
  return inst.server;
}
const std::string& PgTlsError() {
  static const std::string notStarted = "the TLS server was not started";
  return g_pgTls ? g_pgTls->error : notStarted;
}

// PgInst() builds the server if nothing has yet, so a first call here starts it before restarting.
bool RestartPg() {
  PgInstance& pg = PgInst();
  if (!pg.started) return false;
  return Run(pg.prefix + kPgBin + "/pg_ctl -D " + pg.dir + "/data -w -t 60 -m fast restart -l " + pg.dir +
             "/server.log >/dev/null 2>&1") == 0;
}
const std::string& PgError() { return PgInst().error; }
const char* PgUser() { return "user1"; }
const char* PgPassword() { return "pw-of-user1"; }

// Gives letters A to Z; the i/251 term shifts the pattern every 251 bytes: i=0, seed 1 gives 'B',
// and i=251, seed 1 gives (1757+1+1)%26 = 17, 'R'.
char PatternByte(long i, int seed) { return static_cast<char>('A' + (i * 7 + seed + i / 251) % 26); }

// The format makes exactly 126 header characters with the password field at byte 56; bodyLen %
// 100000 keeps the length at five digits, e.g. 99874.
std::string MakePacket(long bodyLen, int seed, const char* password) {
  char head[256];
  // version 1, type 0/0, connection 0, piece 0, EOP 2, nodes 0, adapter address, user, password,
  // serial, service, body length (5), return code (6), reserved, parity
  std::snprintf(head, sizeof head, "%s%s%s%s%s%s%-12.12s%-8.8s%-12.12s%-26.26s%-8.8s%05ld%06d%-10.10s%s", "01", "00",
                "0000000000", "000000", "2", "000000000000000", "816767954131", "tester", password, "SERIAL-1", "SVC1",
                bodyLen % 100000, 0, "", "000");
  std::string p(head, 126);
  p.reserve(126 + bodyLen);
  for (long i = 0; i < bodyLen; ++i) p.push_back(PatternByte(i, seed));
  return p;
}

// Flushing before fork keeps buffered output from being written by both processes; _exit skips
// static destructors, so a child does not stop the server or remove the folders of its parent.
int StartChild(int (*fn)(void*), void* arg, int timeoutSeconds) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(static_cast<unsigned>(timeoutSeconds));
    _exit(fn(arg));
  }
  return pid;
}

// Returns fn's exit status, or -1 when the child ended by a signal such as the alarm.
int WaitChild(int pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace omraxa_test
