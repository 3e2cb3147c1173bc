// What the engine reads of the product from the setup's version resource
// (product.h): the texts the registration carries, whole or not at all.
#include "product.h"

#include "kel/pe.h"
#include "pe_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::u16string Text(const WCHAR* text) { return std::u16string(reinterpret_cast<const char16_t*>(text)); }

std::string Utf(const char16_t* text) {
  std::string out;
  for (; *text != 0; ++text) out += static_cast<char>(*text);
  return out;
}

ProductInfo Read(const std::vector<keltest::Bytes>& strings) {
  keltest::Bytes image = keltest::ImageWithVersion(
      keltest::VersionBlock({{u"000004b0", strings}}, keltest::TranslationBytes({{0x0000, 0x04b0}})));
  ProductInfo info;
  PeView view{image.data(), static_cast<DWORD>(image.size())};
  EXPECT_EQ(ReadProductInfo(view, &info), ERROR_SUCCESS);
  return info;
}

TEST(ProductInfo, ReadsTheTextsTheRegistrationShows) {
  ProductInfo info = Read({keltest::VersionStringBytes(u"ProductName", u"Tool"),
                           keltest::VersionStringBytes(u"CompanyName", u"Example Ltd"),
                           keltest::VersionStringBytes(u"WebSite", u"https://example.org/tool"),
                           keltest::VersionStringBytes(u"Email", u"help@example.org"),
                           keltest::VersionStringBytes(u"Comments", u"Caf\u00e9 notes"),
                           keltest::VersionStringBytes(u"ProductCode", u"{7ec2905b-834e-5cd7-bb72-c58d33cc19fb}")});
  EXPECT_EQ(Text(info.Publisher), u"Example Ltd");
  EXPECT_EQ(Text(info.WebSite), u"https://example.org/tool");
  EXPECT_EQ(Text(info.Email), u"help@example.org");
  EXPECT_EQ(Text(info.Comments), u"Caf\u00e9 notes");
  EXPECT_EQ(Text(info.Code), u"{7EC2905B-834E-5CD7-BB72-C58D33CC19FB}");

  // None given: each empty, none left from another read.
  info = Read({keltest::VersionStringBytes(u"ProductName", u"Tool")});
  EXPECT_EQ(Text(info.WebSite), u"");
  EXPECT_EQ(Text(info.Email), u"");
  EXPECT_EQ(Text(info.Comments), u"");
}

// An address cut to what the engine holds would lead somewhere else: a text
// one unit too long is left out, the longest that fits is kept whole.
TEST(ProductInfo, ATextTooLongToHoldWholeIsLeftOut) {
  const std::u16string fits = u"https://example.org/" + std::u16string(ProductTextChars - 1 - 20, u'a');
  const std::u16string over = fits + u"b";
  ProductInfo info = Read({keltest::VersionStringBytes(u"WebSite", fits), keltest::VersionStringBytes(u"Email", over),
                           keltest::VersionStringBytes(u"Comments", over)});
  EXPECT_EQ(Text(info.WebSite), fits);
  EXPECT_EQ(Text(info.Email), u"");
  EXPECT_EQ(Text(info.Comments), u"");
}

// Versions order as dotted numbers, never as text; a text that is not one
// orders nothing.
TEST(CompareVersions, OrdersDottedNumbers) {
  const struct {
    const char16_t* A;
    const char16_t* B;
    bool Comparable;
    int Order;
  } cases[] = {
      {u"1.0", u"1.0.1", true, -1},    {u"1.10", u"1.9", true, 1},       {u"2", u"1.99.99", true, 1},
      {u"1.2.3", u"1.2.3", true, 0},   {u"2", u"2.0.0.0", true, 0},      {u"1.0.0.9", u"1.0.1", true, -1},
      {u"010", u"9", true, 1},         {u"4294967295.0", u"1", false, 0}, {u"1.2.3.4.5", u"1", false, 0},
      {u"1..2", u"1.2", false, 0},     {u"1.2.", u"1.2", false, 0},      {u"1.2-beta", u"1.2", false, 0},
      {u"", u"1.0", false, 0},         {u"1.0", u"", false, 0},          {u"v1", u"1", false, 0},
      {u"999999999.1", u"999999999", true, 1},
  };
  for (const auto& c : cases) {
    int order = 7;
    EXPECT_EQ(CompareVersions(reinterpret_cast<LPCWSTR>(c.A), reinterpret_cast<LPCWSTR>(c.B), &order),
              c.Comparable)
        << Utf(c.A) << " vs " << Utf(c.B);
    int sign = order < 0 ? -1 : order > 0 ? 1 : 0;
    EXPECT_EQ(sign, c.Order) << Utf(c.A) << " vs " << Utf(c.B);
  }
}

}  // namespace
