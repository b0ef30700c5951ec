#pragma once

#include <string>

namespace quillmere {

// The plain order of two texts: by code points of their composed forms, so canonically
// equivalent texts are equal and no locale's collation takes part. Negative, zero or positive.
int comparePlainText(const std::string& a, const std::string& b);

}  // namespace quillmere
