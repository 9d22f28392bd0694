// ternvale-test-ca-launch <pem> -- <program> [args...]
// Runs the program in a private mount namespace where <pem> is bind-mounted over the system CA
// bundle. The program replaces this process (same pid, same stdio), so signals and the exit
// status are its own. With --check, tells on stdout why a private store cannot be made here.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
// Our own failures, told apart from the program's codes as env(1) does.
constexpr int kLaunchFailed = 125;
constexpr int kCannotRun = 126;
constexpr int kNotFound = 127;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A mount namespace of our own: directly when we may (root), else inside a user namespace that
// maps our ids onto themselves, so files keep their owners for the program.
bool enter_mount_namespace(std::string& error) {
  if (::unshare(CLONE_NEWNS) == 0) return true;
  const std::string direct = errno_text("unshare(CLONE_NEWNS)");
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    error = direct + "; " + errno_text("unshare(CLONE_NEWUSER|CLONE_NEWNS)");
    return false;
  }
  // An unprivileged process must give up setgroups before it may write its gid map.
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
      !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
    error = errno_text("user namespace id maps");
    return false;
  }
  return true;
}

bool use_as_system_store(const char* pem, std::string& error) {
  struct stat st {};
  if (::stat(pem, &st) != 0 || !S_ISREG(st.st_mode) || ::access(pem, R_OK) != 0) {
    error = "not a readable file: " + std::string(pem);
    return false;
  }
  if (!enter_mount_namespace(error)) return false;
  // Without this a shared "/" would carry the bind mount back to the host's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    error = errno_text("making mounts private");
    return false;
  }
  if (::mount(pem, kSystemBundle, nullptr, MS_BIND, nullptr) != 0) {
    error = errno_text((std::string("bind-mounting over ") + kSystemBundle).c_str());
    return false;
  }
  // These would let the program trust something other than the system store.
  for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"}) ::unsetenv(name);
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: ternvale-test-ca-launch <pem> -- <program> [args...]\n"
               "       ternvale-test-ca-launch --check\n");
  return kLaunchFailed;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  if (argc == 2 && std::strcmp(argv[1], "--check") == 0) {
    if (use_as_system_store(kSystemBundle, error)) return 0;
    std::printf("%s\n", error.c_str());
    return kLaunchFailed;
  }
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) return usage();
  if (!use_as_system_store(argv[1], error)) {
    std::fprintf(stderr, "ternvale-test-ca-launch: %s\n", error.c_str());
    return kLaunchFailed;
  }
  ::execvp(argv[3], argv + 3);
  const int code = errno == ENOENT ? kNotFound : kCannotRun;
  std::fprintf(stderr, "ternvale-test-ca-launch: %s\n", errno_text(argv[3]).c_str());
  return code;
}
