// Fixture of the end-to-end tests: libluvocli.so loaded afresh for every test through dlopen,
// its exports resolved by name, and the callbacks recorded for the test to wait on.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "luvocli.h"
#include "quotesim/QuoteSim.h"

namespace luvotest {

// The library's exports, resolved from one loaded instance.
struct Api {
  decltype(&::InitComm) InitComm;
  decltype(&::ExitComm) ExitComm;
  decltype(&::SetLinkParam) SetLinkParam;
  decltype(&::AddLinkParam) AddLinkParam;
  decltype(&::SetProxyParam) SetProxyParam;
  decltype(&::SetLogInfo) SetLogInfo;
  decltype(&::SetLogTimeOut) SetLogTimeOut;
  decltype(&::SetFailTryCount) SetFailTryCount;
  decltype(&::SetOnErr) SetOnErr;
  decltype(&::SetOnFtmdRecv) SetOnFtmdRecv;
  decltype(&::OpenDebug) OpenDebug;
  decltype(&::Luvo_WaitJoin) Luvo_WaitJoin;
  decltype(&::IsConneced) IsConneced;
  decltype(&::GetConnAddr) GetConnAddr;
  decltype(&::GetLocAddrInf) GetLocAddrInf;
  decltype(&::TrafficStr) TrafficStr;
  decltype(&::AddSubScribe) AddSubScribe;
  decltype(&::DelSubScribe) DelSubScribe;
  decltype(&::ReSubScribe) ReSubScribe;
  decltype(&::SubScribeAll) SubScribeAll;
  decltype(&::SearchInstrId) SearchInstrId;
  decltype(&::SendCmd) SendCmd;
  decltype(&::GetKDataQuot) GetKDataQuot;
};

// Everything the callbacks delivered, in order.
class Recorder {
 public:
  struct Message {
    int code;
    std::string text;
  };

  static int OnErr(int code, const char* text, void* user) {
    auto* r = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> lock(r->mu_);
    r->messages_.push_back({code, text ? text : ""});
    r->cv_.notify_all();
    return 0;
  }
  static int OnRecv(const char* data, int count, void* user) {
    auto* r = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> lock(r->mu_);
    for (int i = 0; i < count; ++i) {
      tagInfoQuot q;
      std::memcpy(&q, data + size_t(i) * sizeof q, sizeof q);
      r->records_.push_back(q);
    }
    r->deliveries_.push_back(count);
    r->cv_.notify_all();
    return 0;
  }

  // Waits (at most `ms`) until `pred` holds over the recorded state (called with the lock held:
  // it reads the members directly).
  bool WaitFor(const std::function<bool()>& pred, int ms = 15000) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), pred);
  }
  bool WaitMessage(int code, const std::string& text, int ms = 15000) {
    return WaitFor([&] { return HasMessageLocked(code, text); }, ms);
  }
  bool WaitRecords(size_t n, int ms = 15000) {
    return WaitFor([&] { return records_.size() >= n; }, ms);
  }
  bool WaitCount(int code, size_t n, int ms = 15000) {
    return WaitFor(
        [&] {
          size_t k = 0;
          for (auto& m : messages_) k += m.code == code;
          return k >= n;
        },
        ms);
  }
  bool HasMessage(int code, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    return HasMessageLocked(code, text);
  }
  size_t CountCode(int code) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (auto& m : messages_) n += m.code == code;
    return n;
  }
  std::vector<tagInfoQuot> Records() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }
  void ClearRecords() {
    std::lock_guard<std::mutex> lock(mu_);
    records_.clear();
  }

  // Records delivered: `text` matched exactly or, when it ends with '*', as a prefix.
 private:
  bool HasMessageLocked(int code, const std::string& text) {
    for (auto& m : messages_) {
      if (m.code != code) continue;
      if (!text.empty() && text.back() == '*') {
        if (m.text.compare(0, text.size() - 1, text, 0, text.size() - 1) == 0) return true;
      } else if (m.text == text) {
        return true;
      }
    }
    return false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
  std::vector<tagInfoQuot> records_;
  std::vector<int> deliveries_;
};

// One instance of the library for one test, loaded with its own global client object.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = ::dlopen(LUVOCLI_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
#define LUVO_SYM(name)                                                        \
  api_.name = reinterpret_cast<decltype(api_.name)>(::dlsym(handle_, #name)); \
  ASSERT_NE(api_.name, nullptr)
    LUVO_SYM(InitComm);
    LUVO_SYM(ExitComm);
    LUVO_SYM(SetLinkParam);
    LUVO_SYM(AddLinkParam);
    LUVO_SYM(SetProxyParam);
    LUVO_SYM(SetLogInfo);
    LUVO_SYM(SetLogTimeOut);
    LUVO_SYM(SetFailTryCount);
    LUVO_SYM(SetOnErr);
    LUVO_SYM(SetOnFtmdRecv);
    LUVO_SYM(OpenDebug);
    LUVO_SYM(Luvo_WaitJoin);
    LUVO_SYM(IsConneced);
    LUVO_SYM(GetConnAddr);
    LUVO_SYM(GetLocAddrInf);
    LUVO_SYM(TrafficStr);
    LUVO_SYM(AddSubScribe);
    LUVO_SYM(DelSubScribe);
    LUVO_SYM(ReSubScribe);
    LUVO_SYM(SubScribeAll);
    LUVO_SYM(SearchInstrId);
    LUVO_SYM(SendCmd);
    LUVO_SYM(GetKDataQuot);
#undef LUVO_SYM
    api_.SetOnErr(&Recorder::OnErr, &rec_);
    api_.SetOnFtmdRecv(&Recorder::OnRecv, &rec_);
    api_.SetLogInfo("trader", "secret");
  }
  void TearDown() override { Unload(); }

  // Unloads the library: the client object stops and joins every thread it started.
  void Unload() {
    if (handle_) {
      ASSERT_EQ(::dlclose(handle_), 0);
      handle_ = nullptr;
    }
  }

  // Starts a simulator (echo off, no automatic pushes unless asked) and points the client at it.
  void StartSim(quotesim::Options o = {}) {
    sim_ = std::make_unique<quotesim::Server>(o);
    ASSERT_TRUE(sim_->Start());
    std::string host = "127.0.0.1";
    ASSERT_EQ(api_.SetLinkParam(0, host.data(), sim_->Port()), 0);
  }
  // A new simulator on the port of one that went away (the client's address stays valid).
  void RestartSim(uint16_t port) {
    quotesim::Options o;
    o.port = port;
    sim_ = std::make_unique<quotesim::Server>(o);
    ASSERT_TRUE(sim_->Start());
  }
  void Connect() {
    ASSERT_EQ(api_.InitComm(), 0);
    ASSERT_EQ(api_.IsConneced(), 0);
  }
  int Sub(int (*fn)(const char*), const std::string& ids) { return fn(ids.c_str()); }

  void* handle_ = nullptr;
  Api api_{};
  Recorder rec_;
  std::unique_ptr<quotesim::Server> sim_;
};

}  // namespace luvotest
