// Key databases of the TLS toolkit stand-in: the client key is chosen by its
// label among several, only certificates that belong to no key are trust
// anchors, and a rewrite under a new password keeps every entry.
#include "keyring.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "support/test_pki.h"
#include "tls/tlx.h"

namespace {

std::string commonName(const X509* cert) {
  char text[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, text, sizeof text);
  return text;
}

std::vector<std::string> trustAnchors(const Keyring& k) {
  std::vector<std::string> names;
  for (int i = 0; i < sk_X509_num(k.cas); ++i) names.push_back(commonName(sk_X509_value(k.cas, i)));
  return names;
}

class KeyringTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki; }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(pki_->ok()); }
  static TestPki* pki_;
};
TestPki* KeyringTest::pki_ = nullptr;

TEST_F(KeyringTest, TheLabelChoosesAmongTheKeys) {
  const struct {
    const char* file;
    const char* label;
    const char* client;  // common name of the chosen certificate; null: none
  } cases[] = {
      {"labels.p12", "second", "second-client"},
      {"labels.p12", "first", "first-client"},
      {"labels.p12", "", "first-client"},  // no label: the first key of the file
      {"labels.p12", "third", nullptr},
      {"labels.p12", "Second", nullptr},   // labels are compared exactly
      {"labels.p12", "Quelta Test CA", nullptr},
      {"keyring.p12", "quelta-client", "quelta-client"},
      {"keyring.p12", "", "quelta-client"},
      {"trust.p12", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " label '" + c.label + "'");
    Keyring k;
    ASSERT_EQ(keyringLoad(pki_->file(c.file).c_str(), TestPki::kPassword, &k), TLX_OK);
    const KeyEntry* found = keyringFind(k, c.label);
    if (c.client == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(commonName(found->cert), c.client);
      EXPECT_EQ(X509_check_private_key(found->cert, found->key), 1);
    }
    // The client certificates are no trust anchors, whatever their place in the file.
    EXPECT_EQ(trustAnchors(k), std::vector<std::string>{"Quelta Test CA"});
  }
}

TEST_F(KeyringTest, ARewriteUnderANewPasswordKeepsEveryKeyAndLabel) {
  ScratchDir dir;
  const std::string path = dir.write("db.p12", readWholeFile(pki_->file("labels.p12")));
  {
    Keyring k;
    ASSERT_EQ(keyringLoad(path.c_str(), TestPki::kPassword, &k), TLX_OK);
    ASSERT_EQ(keyringStore(path.c_str(), "a-new-Pw.2", k), TLX_OK);
  }
  Keyring stale;
  EXPECT_EQ(keyringLoad(path.c_str(), TestPki::kPassword, &stale), TLX_ERR_KEYRING_PASSWORD);
  Keyring k;
  ASSERT_EQ(keyringLoad(path.c_str(), "a-new-Pw.2", &k), TLX_OK);
  ASSERT_EQ(k.entries.size(), 2u);
  for (const auto& [label, client] : {std::pair<const char*, const char*>{"first", "first-client"},
                                      {"second", "second-client"}}) {
    const KeyEntry* found = keyringFind(k, label);
    ASSERT_NE(found, nullptr) << label;
    EXPECT_EQ(commonName(found->cert), client);
    EXPECT_EQ(X509_check_private_key(found->cert, found->key), 1);
  }
  EXPECT_EQ(trustAnchors(k), std::vector<std::string>{"Quelta Test CA"});
}

// The password is read only from a file its owner alone may reach; any bit
// for group or others refuses it and says which mode it has.
TEST(KeyringStash, OnlyAFileForItsOwnerAloneGivesThePassword) {
  ScratchDir dir;
  const struct {
    mode_t mode;
    int rc;
    const char* detail;
  } cases[] = {
      {0600, TLX_OK, ""},
      {0400, TLX_OK, ""},
      {0700, TLX_OK, ""},
      {0640, TLX_ERR_STASH_PERMISSIONS, "mode 0640; make it 0600: "},
      {0620, TLX_ERR_STASH_PERMISSIONS, "mode 0620; make it 0600: "},
      {0604, TLX_ERR_STASH_PERMISSIONS, "mode 0604; make it 0600: "},
      {0602, TLX_ERR_STASH_PERMISSIONS, "mode 0602; make it 0600: "},
      {0601, TLX_ERR_STASH_PERMISSIONS, "mode 0601; make it 0600: "},
  };
  const std::string path = dir.write("plugin.sth", "s3cret-Pw\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    std::string password;
    EXPECT_EQ(keyringReadStash(path.c_str(), &password), c.rc);
    if (c.rc == TLX_OK) {
      EXPECT_EQ(password, "s3cret-Pw");
    } else {
      EXPECT_EQ(password, "");
      EXPECT_EQ(detailCode(), c.rc);
      EXPECT_EQ(detailText(), std::string(c.detail) + path);
    }
  }
}

}  // namespace
