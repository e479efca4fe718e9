/*
 * Feeds JSON replies to the token choice and checks which token, if any, comes out, without any
 * network. A reply is parsed into an array, pick_token filters its entries by symbol, verification
 * and liquidity, and the most liquid one left is turned into a JupToken. The second table checks
 * the symbol comparison alone, on single JSON values.
 */
#include <gtest/gtest.h>

#include "core/search_token.hpp"
#include "tests/core/rest_fixtures.hpp"

namespace {

namespace json = platform::json;
using tolvane_core::market::JupToken;
using tolvane_core::market::pick_token;
using tolvane_core::market::token_symbol_matches;
using tolvane_core::testing::read_fixture;

// Parses the reply and hands its top-level array to pick_token. An empty result can mean a broken
// reply as well as no match, so the EXPECT lines record a parse failure before returning; ASSERT
// cannot be used in a function that returns a value.
std::optional<JupToken> pick(std::string_view wanted, std::string_view reply) {
  // The parser is destroyed on return, before the caller compares the token, so a token must own
  // its text rather than point into the parsed document.
  json::Parser parser;
  auto root = parser.parse(reply);
  EXPECT_TRUE(root) << reply;
  if (!root) return std::nullopt;
  auto values = root->array();
  EXPECT_TRUE(values) << reply;
  if (!values) return std::nullopt;
  return pick_token(wanted, *values);
}

TEST(PickToken, TheDocumentedReplyGivesItsToken) {
  EXPECT_EQ(pick("JUP", read_fixture("jupiter", "tokens_v2_search_response_doc.json")),
            (JupToken{"JUPyiwrYJFskUPiHa7hkeR8VUtAeFoSYbKedZNsDvCN", 6, "Jupiter"}));
  // JUPITER equals the token's name apart from case, yet finds nothing: the name plays no part in
  // the match.
  EXPECT_EQ(pick("JUPITER", read_fixture("jupiter", "tokens_v2_search_response_doc.json")), std::nullopt);
}

// The rows fix the order of the steps. Entries are first filtered, then the most liquid one wins,
// and its id and decimals are read last. So with m1 at 200000 and m2 at 900000 but decimals 6.0,
// m2 wins and then fails, and the answer is no token rather than m1. Showing a less liquid
// namesake instead would be a different coin.
TEST(PickToken, Table) {
  const std::optional<JupToken> none;
  // Liquidity must be a JSON number of at least 100000: 100000 passes, 99999.5 and the string
  // "500000" do not. Integers and fractions are compared by value, so 500000 and 500000.0 tie and
  // the later entry wins. Decimals must be a whole number from 0 to 255, while a missing or
  // non-string name becomes an empty one.
  const struct {
    const char* name;
    std::string_view reply;
    std::optional<JupToken> token;
  } cases[] = {
      {"empty reply", "[]", none},
      {"the more liquid one wins",
       R"([{"isVerified":true,"symbol":"ABC","liquidity":250000,"id":"m1","decimals":6,"name":"one"},
           {"isVerified":true,"symbol":"ABC","liquidity":900000,"id":"m2","decimals":9,"name":"two"}])",
       JupToken{"m2", 9, "two"}},
      {"the more liquid one wins when it comes first",
       R"([{"isVerified":true,"symbol":"ABC","liquidity":900000.5,"id":"m1","decimals":6,"name":"one"},
           {"isVerified":true,"symbol":"ABC","liquidity":250000,"id":"m2","decimals":9,"name":"two"}])",
       JupToken{"m1", 6, "one"}},
      {"equal liquidity: the later one",
       R"([{"isVerified":true,"symbol":"ABC","liquidity":500000,"id":"m1","decimals":6,"name":"one"},
           {"isVerified":true,"symbol":"ABC","liquidity":500000.0,"id":"m2","decimals":6,"name":"two"}])",
       JupToken{"m2", 6, "two"}},
      {"leading dollar signs are dropped",
       R"([{"isVerified":true,"symbol":"$$ABC","liquidity":100000,"id":"m1","decimals":6,"name":"one"}])",
       JupToken{"m1", 6, "one"}},
      {"another case does not match",
       R"([{"isVerified":true,"symbol":"abc","liquidity":1e9,"id":"m1","decimals":6,"name":"one"}])", none},
      {"no other trimming",
       R"([{"isVerified":true,"symbol":" ABC","liquidity":1e9,"id":"m1","decimals":6,"name":"one"},
           {"isVerified":true,"symbol":"ABC$","liquidity":1e9,"id":"m2","decimals":6,"name":"two"}])",
       none},
      {"liquidity 100000 is enough",
       R"([{"isVerified":true,"symbol":"ABC","liquidity":100000,"id":"m1","decimals":0}])", JupToken{"m1", 0, ""}},
      {"liquidity 99999.5 is not",
       R"([{"isVerified":true,"symbol":"ABC","liquidity":99999.5,"id":"m1","decimals":6,"name":"one"}])", none},
      {"liquidity as a string is not",
       R"([{"isVerified":true,"symbol":"ABC","liquidity":"500000","id":"m1","decimals":6,"name":"one"}])", none},
      {"missing liquidity", R"([{"isVerified":true,"symbol":"ABC","id":"m1","decimals":6,"name":"one"}])", none},
      {"verified as a string is not verified",
       R"([{"isVerified":"true","symbol":"ABC","liquidity":500000,"id":"m1","decimals":6,"name":"one"}])", none},
      {"unverified, however liquid",
       R"([{"isVerified":false,"symbol":"ABC","liquidity":9e12,"id":"m0","decimals":6,"name":"fake"},
           {"isVerified":true,"symbol":"ABC","liquidity":200000,"id":"m1","decimals":6,"name":"one"}])",
       JupToken{"m1", 6, "one"}},
      {"decimals 6.0: no token, no fallback",
       R"([{"isVerified":true,"symbol":"ABC","liquidity":200000,"id":"m1","decimals":6,"name":"one"},
           {"isVerified":true,"symbol":"ABC","liquidity":900000,"id":"m2","decimals":6.0,"name":"two"}])",
       none},
      {"decimals -1", R"([{"isVerified":true,"symbol":"ABC","liquidity":900000,"id":"m2","decimals":-1,"name":"two"}])",
       none},
      {"decimals 300",
       R"([{"isVerified":true,"symbol":"ABC","liquidity":900000,"id":"m2","decimals":300,"name":"two"}])", none},
      {"decimals 255 is the largest",
       R"([{"isVerified":true,"symbol":"ABC","liquidity":900000,"id":"m2","decimals":255,"name":"two"}])",
       JupToken{"m2", 255, "two"}},
      {"winner without id",
       R"([{"isVerified":true,"symbol":"ABC","liquidity":200000,"id":"m1","decimals":6,"name":"one"},
           {"isVerified":true,"symbol":"ABC","liquidity":900000,"decimals":6,"name":"two"}])",
       none},
      {"id that is not a string",
       R"([{"isVerified":true,"symbol":"ABC","liquidity":900000,"id":7,"decimals":6,"name":"two"}])", none},
      {"winner without name", R"([{"isVerified":true,"symbol":"ABC","liquidity":900000,"id":"m2","decimals":6}])",
       JupToken{"m2", 6, ""}},
      {"name that is not a string",
       R"([{"isVerified":true,"symbol":"ABC","liquidity":900000,"id":"m2","decimals":6,"name":null}])",
       JupToken{"m2", 6, ""}},
      {"values that are not token objects are passed over",
       R"([1, "ABC", null, [], {"symbol":"ABC"},
           {"isVerified":true,"symbol":"ABC","liquidity":900000,"id":"m2","decimals":6,"name":"two"}])",
       JupToken{"m2", 6, "two"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows all ask for ABC, so differences in the symbol come from the reply alone.
    EXPECT_EQ(pick("ABC", c.reply), c.token);
  }
}

// Leading dollar signs are removed from the entry's symbol and the rest must equal the wanted text
// exactly, case included. "$$$ABC" becomes "ABC" and matches; "$" becomes an empty text and does
// not.
TEST(TokenSymbolMatches, Table) {
  const struct {
    std::string_view value;
    // A value that is no object, or has no string under symbol, is a mismatch and not an error,
    // which lets a mixed array be scanned to its end.
    bool matches;
  } cases[] = {
      {R"({"symbol":"ABC"})", true},
      {R"({"symbol":"$ABC"})", true},
      {R"({"symbol":"$$$ABC"})", true},
      {R"({"symbol":"Abc"})", false},
      {R"({"symbol":"ABCD"})", false},
      {R"({"symbol":"$"})", false},
      {R"({"symbol":["ABC"]})", false},
      {R"({"symbol":null})", false},
      {R"({})", false},
      {R"("ABC")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    json::Parser parser;
    auto root = parser.parse(c.value);
    // Stops the whole test, since the next line dereferences root.
    ASSERT_TRUE(root);
    EXPECT_EQ(token_symbol_matches("ABC", *root), c.matches);
  }
}

}  // namespace
