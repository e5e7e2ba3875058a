// Google service accounts: the JWT bearer grant, checked by a token endpoint of the tests' own with
// the key's public half, and the key file refused while other users may read it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "smtp/oauth_token.h"
#include "smtp/service_account.h"
#include "support/temp_dir.h"
#include "support/token_endpoint.h"

namespace tessel::smtp {
namespace {

using nlohmann::json;
using tessel::test::TokenEndpoint;

constexpr const char* kServiceEmail = "mailer@project.iam.gserviceaccount.com";
constexpr const char* kMailbox = "alerts@example.com";

// A service-account key pair made with the openssl command: the private half in a key file as
// Google issues it, the public half beside it for the endpoint.
class ServiceAccountTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string pem = dir.File("private.pem");
        const std::string command = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + pem +
                                    " 2>/dev/null && openssl pkey -in " + pem + " -pubout -out " + PublicKey() +
                                    " 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        endpoint = std::make_unique<TokenEndpoint>(PublicKey());
        WriteKeyFile(endpoint->Url());
    }
    std::string PublicKey() const { return dir.File("public.pem"); }
    std::string KeyFile() const { return dir.File("key.json"); }

    void WriteKeyFile(const std::string& tokenUri, mode_t mode = 0600) {
        const json key = {{"type", "service_account"},
                          {"project_id", "project"},
                          {"private_key_id", "0123abcd"},
                          {"private_key", tessel::test::ReadFile(dir.File("private.pem"))},
                          {"client_email", kServiceEmail},
                          {"client_id", "1234567890"},
                          {"token_uri", tokenUri}};
        dir.Write("key.json", key.dump(2));
        ASSERT_EQ(::chmod(KeyFile().c_str(), mode), 0);
    }

    OAuthClient Client() const {
        OAuthClient client;
        client.KeyFile = KeyFile();
        client.Subject = kMailbox;
        client.CaPath = endpoint->CaFile();
        return client;
    }

    tessel::test::TempDir dir;
    std::unique_ptr<TokenEndpoint> endpoint;
};

TEST_F(ServiceAccountTest, TheSignedAssertionChecksWithThePublicKeyAndNamesTheMailbox) {
    endpoint->Answer({TokenEndpoint::Token("ya29.service", 3599)});
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();

    AccessToken token = FetchAccessToken(Client(), {});

    EXPECT_EQ(token.Value, "ya29.service");
    const auto requests = endpoint->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Path, "/tenant/oauth2/v2.0/token");
    EXPECT_EQ(requests[0].Form.at("grant_type"), "urn:ietf:params:oauth:grant-type:jwt-bearer");
    EXPECT_EQ(requests[0].Form.size(), 2u) << "nothing but the grant type and the assertion";
    EXPECT_TRUE(requests[0].JwtSignatureValid);
    EXPECT_EQ(json::parse(requests[0].JwtHeader), (json{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "0123abcd"}}));
    const json claims = json::parse(requests[0].JwtClaims);
    EXPECT_EQ(claims["iss"], kServiceEmail);
    EXPECT_EQ(claims["sub"], kMailbox);
    EXPECT_EQ(claims["aud"], endpoint->Url());
    EXPECT_EQ(claims["scope"], "https://mail.google.com/");
    EXPECT_GE(claims["iat"].get<long long>(), before);
    EXPECT_EQ(claims["exp"].get<long long>() - claims["iat"].get<long long>(), 3600);
}

TEST_F(ServiceAccountTest, AnAssertionSignedWithAnotherKeyIsRefusedByTheEndpoint) {
    endpoint->Answer({TokenEndpoint::Token("never-given")});
    ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                           dir.File("private.pem") + " 2>/dev/null").c_str()), 0);
    WriteKeyFile(endpoint->Url());
    try {
        FetchAccessToken(Client(), {});
        ADD_FAILURE() << "a token for a wrong signature";
    } catch (const OAuthError& e) {
        EXPECT_NE(std::string(e.what()).find("invalid_grant - Invalid JWT Signature."), std::string::npos) << e.what();
    }
    ASSERT_EQ(endpoint->Requests().size(), 1u);
    EXPECT_FALSE(endpoint->Requests()[0].JwtSignatureValid);
}

TEST_F(ServiceAccountTest, AKeyFileOthersMayReadOrThatIsNoKeyIsRefusedBeforeAnythingIsSent) {
    endpoint->Answer({TokenEndpoint::Token("never-sent")});
    const struct {
        const char* name;
        std::function<void()> prepare;
        const char* reason;
    } cases[] = {
        {"readable by the group", [&] { WriteKeyFile(endpoint->Url(), 0640); },
         "may be read or changed by users other than its owner (mode 0640); allow only its owner (chmod 600)"},
        {"readable by all", [&] { WriteKeyFile(endpoint->Url(), 0644); }, "(mode 0644)"},
        {"missing", [&] { ::unlink(KeyFile().c_str()); }, "cannot be opened: "},
        {"not JSON", [&] { dir.Write("key.json", "-----BEGIN PRIVATE KEY-----"); ::chmod(KeyFile().c_str(), 0600); },
         "is no JSON object"},
        {"no private key", [&] { dir.Write("key.json", json{{"client_email", kServiceEmail}, {"token_uri", endpoint->Url()}}.dump()); ::chmod(KeyFile().c_str(), 0600); },
         "has no private_key"},
        {"a directory", [&] { ::unlink(KeyFile().c_str()); ::mkdir(KeyFile().c_str(), 0700); }, "is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        try {
            FetchAccessToken(Client(), {});
            ADD_FAILURE() << "no error";
        } catch (const OAuthError& e) {
            const std::string text = e.what();
            EXPECT_TRUE(text.starts_with("The service account key file \"" + KeyFile() + "\" (email.oauth.key) "))
                << text;
            EXPECT_NE(text.find(c.reason), std::string::npos) << text;
            EXPECT_TRUE(text.ends_with("; no token was requested")) << text;
        }
        ::rmdir(KeyFile().c_str());
    }
    EXPECT_TRUE(endpoint->Requests().empty());
}

TEST_F(ServiceAccountTest, ATokenUriThatIsNotHttpsIsNeverPostedTo) {
    WriteKeyFile("http://localhost:1/token");
    EXPECT_THROW(FetchAccessToken(Client(), {}), OAuthError);
}

}  // namespace
}  // namespace tessel::smtp
