/*
 * Runs a broker process for a test and a client that records what the broker delivers. The
 * broker's constructor writes a configuration and calls start(), which spawns the program and
 * polls its port until a connection succeeds; stop() and start() may then alternate on the same
 * port and store. The client's callbacks run on the mosquitto library's loop thread and share
 * connected_ and received_ with the test thread under mutex_, signalling changed_ after each
 * update.
 */
#include "support/mqtt_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/free_port.h"

namespace auralith::testing {

namespace {

// Probes with a complete TCP connection, closed at once. A loopback port without a listener
// refuses immediately, so this can be polled.
bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<std::string> MosquittoBroker::program() {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // An ordinary user's PATH often lacks the sbin directories. They come last, so a broker found on
  // PATH itself wins.
  path += ":/usr/sbin:/usr/local/sbin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry, as in "/bin::/usr/bin", would otherwise test "/mosquitto" in the root
    // directory.
    if (dir.empty()) continue;
    std::string candidate = dir + "/mosquitto";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

MosquittoBroker::MosquittoBroker(const std::string& dir, const std::string& extra)
    : port_(free_port()) {
  config_ = dir + "/mosquitto.conf";
  log_ = dir + "/mosquitto.log";
  // Open to all: a broker started as root runs as the user "mosquitto",
  // which must reach the store through the test's private folders.
  store_ = dir + "/mosquitto-store/";
  std::filesystem::create_directories(store_);
  std::filesystem::permissions(store_, std::filesystem::perms::all);
  namespace fs = std::filesystem;
  // Climbs from dir towards the root, adding search permission, and stops at the first folder
  // others may already enter. With /tmp/a/b, where a and b have mode 0700, b and a become 0711 and
  // /tmp ends the climb.
  for (fs::path p = fs::path(dir); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if ((fs::status(p).permissions() & fs::perms::others_exec) != fs::perms::none) break;
    fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  }
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // start() reads it. The default for anonymous clients is left out when extra mentions that
  // setting itself.
  std::ofstream(config_) << "listener " << port_ << " 127.0.0.1\n"
                         << (extra.find("allow_anonymous") == std::string::npos
                                 ? "allow_anonymous true\n"
                                 : "")
                         << "persistence true\n"
                         << "persistence_location " << store_ << "\n"
                         << extra;
  start();
}

MosquittoBroker::~MosquittoBroker() { stop(); }

bool MosquittoBroker::start() {
  // A second call never spawns another process while pid_ is set; it only reports the state.
  if (pid_ > 0) return running();
  std::optional<std::string> binary = program();
  if (!binary) return false;
  // Its output goes to a file of the test's, for a failing test to show.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the opening of descriptor 1: standard error becomes a copy of it, and both streams
  // land in the one log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string config_arg = config_;
  char* argv[] = {binary->data(), const_cast<char*>("-c"), config_arg.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, binary->c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  pid_ = pid;
  accepting_ = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts(port_)) {
      accepting_ = true;
      return true;
    }
    int status = 0;
    // The broker ended before accepting, for instance over a bad configuration line. It is reaped
    // here, so pid_ is cleared to keep stop() from signalling a number the system may reuse.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After the 30 seconds pid_ stays set: running() is false, yet stop() still ends the process.
  return false;
}

void MosquittoBroker::stop() {
  // Makes a repeated call harmless, such as the destructor's after a test's own stop().
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  accepting_ = false;
}

MqttListener::MqttListener(uint16_t port, const std::string& filter, const std::string& session)
    : filter_(filter) {
  mosquitto_lib_init();
  // Without a session name the library makes up a client id and the session is a clean one. The
  // last argument comes back to the callbacks as self.
  mosq_ = mosquitto_new(session.empty() ? nullptr : session.c_str(), session.empty(), this);
  if (mosq_ == nullptr) return;
  mosquitto_connect_callback_set(mosq_, &MqttListener::on_connect);
  mosquitto_message_callback_set(mosq_, &MqttListener::on_message);
  if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return;
  mosquitto_loop_start(mosq_);
  std::unique_lock lock(mutex_);
  // Returns early once on_connect has set the flag. A refusal or a timeout leaves connected_
  // false, which the caller has to check.
  changed_.wait_for(lock, std::chrono::seconds(30), [&] { return connected_; });
}

MqttListener::~MqttListener() {
  if (mosq_ == nullptr) return;
  // The order matters: the loop thread has to be gone before the handle and the members its
  // callbacks use are destroyed.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, true);
  mosquitto_destroy(mosq_);
}

void MqttListener::on_connect(mosquitto* mosq, void* self, int rc) {
  auto* listener = static_cast<MqttListener*>(self);
  if (rc != 0) return;
  // Subscribed before the wait ends: nothing published afterwards is missed.
  mosquitto_subscribe(mosq, nullptr, listener->filter_.c_str(), 1);
  std::lock_guard lock(listener->mutex_);
  listener->connected_ = true;
  listener->changed_.notify_all();
}

void MqttListener::on_message(mosquitto*, void* self, const mosquitto_message* message) {
  auto* listener = static_cast<MqttListener*>(self);
  // The library frees the message after the callback, so topic and payload are copied, and before
  // the lock is taken to keep it short. An empty message can have a null payload.
  MqttReceived r;
  r.topic = message->topic;
  r.payload.assign(static_cast<const char*>(message->payload),
                   message->payload == nullptr ? 0 : message->payloadlen);
  r.retained = message->retain;
  std::lock_guard lock(listener->mutex_);
  listener->received_.push_back(std::move(r));
  listener->changed_.notify_all();
}

bool MqttListener::connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

void MqttListener::publish(const std::string& topic, const std::string& payload) {
  // Sent with QoS 1 and not retained.
  mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                    1, false);
}

std::vector<MqttReceived> MqttListener::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::optional<MqttReceived> MqttListener::wait_for(
    const std::string& topic, const std::function<bool(const MqttReceived&)>& met,
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  std::optional<MqttReceived> found;
  // Each wake-up scans from the oldest message, so one that arrived before the call counts too;
  // use clear() first to wait for a new one. The mutex is held while met runs, so met must not
  // call this listener's methods, which would lock it again.
  changed_.wait_for(lock, timeout, [&] {
    for (const MqttReceived& r : received_) {
      if (r.topic == topic && (!met || met(r))) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

void MqttListener::clear() {
  std::lock_guard lock(mutex_);
  received_.clear();
}

}  // namespace auralith::testing
