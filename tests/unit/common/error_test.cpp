#include "common/error.hpp"

#include <gtest/gtest.h>

namespace quelto {
namespace {

TEST(Error, ChainsContextOutermostFirst) {
  Error e = Error("No such file or directory (os error 2)").context("leyendo /d/device.key").context("no se pudo cargar la identidad del dispositivo");
  EXPECT_EQ(e.outermost(), "no se pudo cargar la identidad del dispositivo");
  EXPECT_EQ(e.root_cause(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.to_string(),
            "no se pudo cargar la identidad del dispositivo: leyendo /d/device.key: No such file or directory (os error 2)");
}

TEST(Error, ReportNumbersCausesOnlyWhenThereAreSeveral) {
  EXPECT_EQ(Error("la clave del dispositivo está corrupta").report(), "Error: la clave del dispositivo está corrupta");
  EXPECT_EQ(Error("causa").context("contexto").report(), "Error: contexto\n\nCaused by:\n    causa");
  EXPECT_EQ(Error("causa").context("medio").context("afuera").report(),
            "Error: afuera\n\nCaused by:\n    0: medio\n    1: causa");
}

TEST(Error, WithContextLeavesSuccessAlone) {
  Result<int> ok = 5;
  EXPECT_EQ(*with_context(ok, "x"), 5);
  Result<int> bad = fail("causa");
  EXPECT_EQ(with_context(bad, "haciendo algo").error().to_string(), "haciendo algo: causa");
}

TEST(Error, SystemErrorsNameTheNumber) {
  EXPECT_NE(Error::from_errno(2).to_string().find("(os error 2)"), std::string::npos);
}

}  // namespace
}  // namespace quelto
