#include "qiv/ui/notify/web_push_crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "qiv/core/base64.hpp"
#include "qiv/core/json.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::ui {
namespace {

std::string b64(std::string_view text) {
  auto bytes = base64url_decode(text);
  EXPECT_TRUE(bytes) << text;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// RFC 8291 Appendix A, as the RFC prints it.
constexpr std::string_view kAsPrivate = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";
constexpr std::string_view kAsPublic =
    "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8";
constexpr std::string_view kUaPrivate = "q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94";
constexpr std::string_view kUaPublic =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
constexpr std::string_view kSalt = "DGv6ra1nlYgDCS1FRnbzlw";
constexpr std::string_view kAuth = "BTBZMqHH6r4Tts7J_aSIgg";
constexpr std::string_view kPlain = "When I grow up, I want to be a watermelon";
constexpr std::string_view kWebPushCryptoBody =
    "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7"
    "A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN";

TEST(WebPushCrypto, ReproducesTheRfcExampleByteForByte) {
  auto sender = P256Key::from_raw(b64(kAsPrivate), b64(kAsPublic));
  ASSERT_TRUE(sender) << sender.error();
  auto body = web_push_encrypt_with(kUaPublic, kAuth, kPlain, *sender, b64(kSalt));
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(base64url_encode(*body), kWebPushCryptoBody);
}

// The browser's side, written apart from the sender: HKDF made of two HMACs
// as RFC 5869 states it, then AES-128-GCM open.
std::string hmac256(std::string_view key, std::string_view data) {
  unsigned char out[32];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &size);
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::optional<std::string> browser_open(std::string_view body, std::string_view ua_private, std::string_view ua_public,
                                        std::string_view auth) {
  if (body.size() < 86 + 17) return std::nullopt;
  const std::string_view salt = body.substr(0, 16);
  if (static_cast<unsigned char>(body[20]) != 65) return std::nullopt;
  const std::string_view sender = body.substr(21, 65);
  const std::string_view sealed = body.substr(86);
  auto receiver = P256Key::from_raw(ua_private, ua_public);
  if (!receiver) return std::nullopt;
  auto shared = receiver->agree(sender);
  if (!shared) return std::nullopt;
  std::string info = "WebPush: info";
  info.push_back('\0');
  info += ua_public;
  info += sender;
  const std::string ikm = hmac256(hmac256(auth, *shared), info + '\x01');
  const std::string prk = hmac256(salt, ikm);
  const std::string cek = hmac256(prk, std::string("Content-Encoding: aes128gcm\0\x01", 29)).substr(0, 16);
  const std::string nonce = hmac256(prk, std::string("Content-Encoding: nonce\0\x01", 25)).substr(0, 12);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string plain(sealed.size() - 16, '\0');
  int n = 0;
  int tail = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, reinterpret_cast<const unsigned char*>(cek.data()),
                                     reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
                  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n, in,
                                    static_cast<int>(plain.size())) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(in + plain.size())) == 1 &&
                  EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok || plain.empty() || plain.back() != '\x02') return std::nullopt;
  plain.pop_back();
  return plain;
}

TEST(WebPushCrypto, ABrowserOpensEachMessageAndEachHasItsOwnKeyAndSalt) {
  const std::string payload = R"({"id":"chat:s:1","title":"a chat","body":"May I?","tag":"chat:s"})";
  auto first = web_push_encrypt(kUaPublic, kAuth, payload);
  auto second = web_push_encrypt(kUaPublic, kAuth, payload);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->substr(0, 16), second->substr(0, 16));
  EXPECT_NE(first->substr(21, 65), second->substr(21, 65));
  EXPECT_EQ(first->substr(16, 5), std::string("\x00\x00\x10\x00\x41", 5));
  EXPECT_EQ(browser_open(*first, b64(kUaPrivate), b64(kUaPublic), b64(kAuth)), payload);
  EXPECT_EQ(browser_open(*second, b64(kUaPrivate), b64(kUaPublic), b64(kAuth)), payload);
  // Another browser's secret opens nothing.
  EXPECT_EQ(browser_open(*first, b64(kUaPrivate), b64(kUaPublic), std::string(16, 'x')), std::nullopt);
}

TEST(WebPushCrypto, ThePublishedDecoderOpensARealMessage) {
  const std::filesystem::path decoder = QIV_WEB_PUSH_DECODER;
  if (!std::filesystem::exists(decoder / "node_modules" / "http_ece")) {
    GTEST_SKIP() << "npm http_ece is not installed (scripts/install-deps)";
  }
  const std::string payload = R"({"id":"x","title":"t","body":"ü €","tag":"chat:s"})";
  auto body = web_push_encrypt(kUaPublic, kAuth, payload);
  ASSERT_TRUE(body);
  const auto run = qiv::testing::run_program("/usr/bin/node",
                                             {(decoder / "decrypt.js").string(), std::string(kUaPrivate),
                                              std::string(kAuth)},
                                             qiv::testing::RunOptions{.env = {}, .stdin_text = *body, .cwd = std::nullopt, .timeout = std::chrono::seconds(60)});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, payload);
}

TEST(WebPushCrypto, SizesAndRefusals) {
  auto empty = web_push_encrypt(kUaPublic, kAuth, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 103U);
  auto largest = web_push_encrypt(kUaPublic, kAuth, std::string(3'993, 'a'));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 4'096U);
  EXPECT_EQ(web_push_encrypt(kUaPublic, kAuth, std::string(3'994, 'a')).error(), "a notification is too long");

  EXPECT_EQ(web_push_encrypt(std::string(kUaPublic) + "=", kAuth, "x").error(),
            "the device's key is not unpadded base64url");
  EXPECT_EQ(web_push_encrypt(kUaPublic, "BTBZMqHH6r4Tts7J/aSIgg", "x").error(),
            "the device's secret is not unpadded base64url");
  // 65 bytes of the right form that lie on no point of the curve.
  std::string off_curve = b64(kUaPublic);
  off_curve[64] = static_cast<char>(off_curve[64] ^ 1);
  EXPECT_EQ(web_push_encrypt(base64url_encode(off_curve), kAuth, "x").error(), "the device's key is not a P-256 key");
  EXPECT_EQ(web_push_encrypt(base64url_encode(std::string(33, '\x02')), kAuth, "x").error(),
            "the device's key is not a P-256 key");
}

TEST(WebPushCrypto, TopicDependsOnTheNoticeAlone) {
  EXPECT_EQ(push_topic("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qc");
  EXPECT_EQ(push_topic("abc").size(), 32U);
  EXPECT_NE(push_topic("abd"), push_topic("abc"));
}

TEST(WebPushCrypto, KnownPushServices) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://fcm.googleapis.com/fcm/send/abc", true},
      {"https://updates.push.services.mozilla.com/wpush/v2/x", true},
      {"https://push.services.mozilla.com/x", true},
      {"https://web.push.apple.com/QG", true},
      {"https://wns2-par02p.notify.windows.com/w/?token=1", true},
      {"https://fcm.googleapis.com:8443/x", true},
      {"http://fcm.googleapis.com/fcm/send/abc", false},
      {"https://push.apple.com/x", false},
      {"https://fcm.googleapis.com.evil.test/x", false},
      {"https://evilpush.apple.com/x", false},
      {"https://127.0.0.1/x", false},
      {"fcm.googleapis.com/x", false},
      {"", false},
  };
  for (const auto& [endpoint, known] : cases) EXPECT_EQ(is_known_push_service(endpoint), known) << endpoint;
}

// Signature verified by the openssl program against the key `k=` names.
TEST(WebPushCrypto, VapidTokenVerifiesAgainstItsKey) {
  auto key = P256Key::generate();
  ASSERT_TRUE(key);
  auto value = vapid_authorization(*key, "https://fcm.googleapis.com:8443/fcm/send/abc", "mailto:a@b", 1'000);
  ASSERT_TRUE(value) << value.error();
  ASSERT_TRUE(value->starts_with("vapid t="));
  const auto comma = value->find(", k=");
  ASSERT_NE(comma, std::string::npos);
  const std::string token = value->substr(8, comma - 8);
  EXPECT_EQ(b64(value->substr(comma + 4)), key->public_point());
  const auto dot1 = token.find('.');
  const auto dot2 = token.rfind('.');
  EXPECT_EQ(b64(token.substr(0, dot1)), R"({"typ":"JWT","alg":"ES256"})");
  EXPECT_EQ(b64(token.substr(dot1 + 1, dot2 - dot1 - 1)),
            R"({"aud":"https://fcm.googleapis.com:8443","exp":44200,"sub":"mailto:a@b"})");
  const std::string signature = b64(token.substr(dot2 + 1));
  ASSERT_EQ(signature.size(), 64U);

  qiv::testing::TempDir dir;
  // SubjectPublicKeyInfo of a P-256 point, and the signature as DER.
  const std::string spki = std::string("\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce"
                                       "\x3d\x03\x01\x07\x03\x42\x00",
                                       26) +
                           key->public_point();
  const auto integer = [](std::string bytes) {
    while (bytes.size() > 1 && bytes[0] == '\0' && !(static_cast<unsigned char>(bytes[1]) & 0x80)) bytes.erase(0, 1);
    if (static_cast<unsigned char>(bytes[0]) & 0x80) bytes.insert(0, 1, '\0');
    return std::string("\x02", 1) + static_cast<char>(bytes.size()) + bytes;
  };
  const std::string sequence = integer(signature.substr(0, 32)) + integer(signature.substr(32));
  const std::string der = std::string("\x30", 1) + static_cast<char>(sequence.size()) + sequence;
  std::ofstream(dir / "pub.der", std::ios::binary) << spki;
  std::ofstream(dir / "sig.der", std::ios::binary) << der;
  std::ofstream(dir / "input", std::ios::binary) << token.substr(0, dot2);
  const auto run = qiv::testing::run_program(
      "/usr/bin/openssl", {"dgst", "-sha256", "-keyform", "DER", "-verify", (dir / "pub.der").string(), "-signature",
                           (dir / "sig.der").string(), (dir / "input").string()});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Verified OK"), std::string::npos) << run.out;

  EXPECT_EQ(vapid_authorization(*key, "not a url", "mailto:a@b", 0).error(), "the endpoint is not a URL");
}

TEST(WebPushCrypto, PushKeyIsMadeOnceAndPrivate) {
  qiv::testing::TempDir dir;
  auto made = push_key_load_or_create(dir.path());
  ASSERT_TRUE(made) << made.error();
  struct stat info {};
  ASSERT_EQ(::stat((dir / "push-key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  auto again = push_key_load_or_create(dir.path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->public_point(), made->public_point());
  // PKCS#8 in unpadded base64url, which openssl reads as a P-256 key.
  std::ifstream in(dir / "push-key", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  std::ofstream(dir / "key.der", std::ios::binary) << b64(text);
  const auto run = qiv::testing::run_program("/usr/bin/openssl", {"pkey", "-inform", "DER", "-in",
                                                                   (dir / "key.der").string(), "-noout", "-text"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("prime256v1"), std::string::npos) << run.out;

  std::ofstream(dir / "push-key", std::ios::trunc) << "not=base64";
  EXPECT_EQ(push_key_load_or_create(dir.path()).error(), "the push key file is damaged");
}

// The second opening runs in the gap between the first one's write and its
// link, where the old exclusive create left a half-written file to read.
std::filesystem::path g_racing_folder;
std::string g_racer_point;
bool g_name_was_free = false;

void race_in_the_gap() {
  g_name_was_free = !std::filesystem::exists(g_racing_folder / "push-key");
  auto racer = push_key_load_or_create(g_racing_folder);
  if (racer) g_racer_point = racer->public_point();
}

TEST(WebPushCrypto, TwoOpeningsAtOnceShareOneWholeKey) {
  qiv::testing::TempDir dir;
  // A temporary left by an opening killed before its link stops nothing.
  std::ofstream(dir / "push-key.99999-0.tmp") << "half a ke";
  g_racing_folder = dir.path();
  auto first = push_key_load_or_create(dir.path(), race_in_the_gap);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(g_name_was_free);
  ASSERT_FALSE(g_racer_point.empty());
  EXPECT_EQ(first->public_point(), g_racer_point);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "push-key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  EXPECT_EQ(info.st_nlink, 1U);  // the temporaries are gone
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 2U);  // push-key and the leftover, young enough to keep

  // Another program's reader takes the file as PKCS#8 DER.
  const auto run = qiv::testing::run_program(
      "/usr/bin/python3",
      {"-c",
       "import base64,sys\n"
       "from cryptography.hazmat.primitives.serialization import load_der_private_key\n"
       "t=open(sys.argv[1]).read().strip()\n"
       "k=load_der_private_key(base64.urlsafe_b64decode(t+'='*(-len(t)%4)),None)\n"
       "print(k.curve.name)",
       (dir / "push-key").string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("secp256r1"), std::string::npos) << run.out;
}

TEST(WebPushCrypto, TwoProcessesStartingAtOnceShareOneKey) {
  qiv::testing::TempDir dir;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int n = 0; n < 4; ++n) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char go = 0;
      // All start together once the parent closes the gate.
      [[maybe_unused]] const auto got = ::read(gate[0], &go, 1);
      auto key = push_key_load_or_create(dir.path());
      if (key) std::ofstream(dir / ("point-" + std::to_string(n))) << base64url_encode(key->public_point());
      ::_exit(key ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto kept = push_key_load_or_create(dir.path());
  ASSERT_TRUE(kept) << kept.error();
  for (int n = 0; n < 4; ++n) {
    std::ifstream in(dir / ("point-" + std::to_string(n)));
    const std::string point((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(point, base64url_encode(kept->public_point())) << n;
  }
}

}  // namespace
}  // namespace qiv::ui
