#pragma once
// A test suite that fetches from one nginx through the network core's TLS layer: nginx starts
// once for the suite (making its certificates takes a while), each test trusts its test CA and
// fails at its start, with the reason, when nginx did not come up.

#include <gtest/gtest.h>

#include <string>

#include "Lib_SSL/openssl_session.h"
#include "resolve/host_resolve_cache.h"
#include "testing/nginx/nginx_fixture.h"

namespace trxtest {

template <class Base>
class NginxSuite : public Base {
 protected:
  // For the suite's SetUpTestSuite; false when nginx did not come up (it then has no files).
  static bool StartNginx() {
    nginx_ = new NginxFixture;
    if (nginx_->Start()) return true;
    start_error_ = nginx_->error();
    return false;
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }

  NginxSuite() {
    nwCHostResolveCache::ClearForTesting();
    cpSslInitialize();
    if (nginx_ != nullptr && !nginx_->ca_pem().empty()) cpSslAddCertificate("nginx test CA", nginx_->ca_pem().c_str());
  }
  ~NginxSuite() override { cpSslCleanup(); }

  void SetUp() override {
    Base::SetUp();
    ASSERT_NE(nginx_, nullptr) << "the suite never started nginx";
    ASSERT_TRUE(start_error_.empty()) << start_error_;
  }

  static inline NginxFixture* nginx_ = nullptr;
  static inline std::string start_error_;
};

}  // namespace trxtest
