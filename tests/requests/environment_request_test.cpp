// The environment-variable request byte for byte, as the link gets it when a path
// names a variable the session does not know yet, and how a path's reference is
// taken apart.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "components/rob_wait_object.h"
#include "platform/class_table.h"
#include "requests/environment_request.h"
#include "session_fixture.h"
#include "wire_bytes.h"

using namespace request_test;

namespace {

// Registers the CLSID_RobWait class object for the fixture's lifetime. The cookie returned by
// CoRegisterClassObject is what the destructor revokes.
class EnvironmentRequestTest : public SessionFixture {
 protected:
  EnvironmentRequestTest() {
    EXPECT_EQ(CoRegisterClassObject(CLSID_RobWait, waitFactory_.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    &waitCookie_),
              S_OK);
  }
  ~EnvironmentRequestTest() override { CoRevokeClassObject(waitCookie_); }

  // The factory is held as a member, so it stays alive while it is registered.
  ComPtr<IClassFactory> waitFactory_ = CreateRobWaitClassObject();
  DWORD waitCookie_ = 0;
};

// The url, the property "EnvironmentVar" and the name "HOME" make a 42-byte payload. The item
// length of 46 needs 2 bytes to reach 48, hence the pad of 2. With no answer, the path stays as
// given.
TEST_F(EnvironmentRequestTest, APathNamingHomeSendsGetDhrootEnvironmentVarHome) {
  session_->Worker()->SetState(sSession);
  auto msg = NewSessionMessage(CAS_TRANSFORM_FILEPATH);
  msg->text1 = SysAllocString(u"(HOME$)/prog/a.mod");
  Handle(std::move(msg));  // nobody answers: the worker waits its (scaled) time
  ASSERT_EQ(link_->Sends().size(), 1u);
  const AshlinkSendCall send = link_->Sends()[0];
  const std::string payload("GET\0/10.1.2.3/DHROOT\0EnvironmentVar\0HOME\0\0", 42);
  Wire expected;
  expected.Head(12, 4, 1, 0).ItemHead(4 + 42, 2, 1).Text(payload);
  EXPECT_EQ(send.buffer, expected.Bytes());
  EXPECT_EQ(send.service, 0x202u);
  EXPECT_EQ(session_->TransformedPath().View(), u"(HOME$)/prog/a.mod");
}

TEST(EnvironmentUrl, NamesTheControllerByItsAddress) {
  EXPECT_EQ(EnvironmentUrl(u"10.1.2.3"), u"/10.1.2.3/DHROOT");
}

// A reference exists only when the path starts with '(' and holds a '$'. The name is everything in
// between, and the rest starts two units after the '$', whatever stands there. So "(HOME$x" leaves
// an empty rest and "(A$B$C" leaves "$C".
TEST(EnvironmentReferenceParts, NameUpToTheFirstDollarRestFromTheSecondCharacterAfterIt) {
  struct Case {
    const char16_t* path;
    std::optional<std::u16string> name;  // nullopt: no reference
    std::u16string rest;
  };
  const Case cases[] = {
      {u"(HOME$)/prog/a.mod", u"HOME", u"/prog/a.mod"},
      {u"(HOME$x", u"HOME", u""},
      {u"(HOME$", u"HOME", u""},
      {u"($)", u"", u""},
      {u"(A$B$C", u"A", u"$C"},
      {u"(HOME)/a", std::nullopt, u""},
      {u"/hd0a/(HOME$)", std::nullopt, u""},
      {u"", std::nullopt, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
    const std::optional<EnvironmentReference> reference = FindEnvironmentReference(c.path);
    ASSERT_EQ(reference.has_value(), c.name.has_value());
    if (!reference) continue;
    EXPECT_EQ(reference->name, *c.name);
    EXPECT_EQ(reference->rest, c.rest);
  }
}

}  // namespace
