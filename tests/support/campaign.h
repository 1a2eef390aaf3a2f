#pragma once

#include "project/project.h"

namespace tovra::test {

/// The one block of copy the campaign fixtures share: a headline marked for
/// translation with its Bahasa Melayu and Simplified Chinese wording.
inline core::TextRegion approved_headline() {
  core::TextRegion headline;
  headline.source = "Fresh every day";
  headline.role = "headline";
  headline.translate = true;
  headline.translations["ms"] = "Segar setiap hari";
  headline.translations["zh-CN"] = "每天新鲜";
  return headline;
}

}  // namespace tovra::test
