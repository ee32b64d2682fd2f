// The web page's files, built into the program from platform/osk/web/ (web_assets.cpp is
// generated at build time by web/embed.cmake).
#pragma once

#include <string_view>

namespace osk::web {

extern const std::string_view kPageHtml;  // "{{TOKEN}}" stands where the token goes
extern const std::string_view kPageJs;
extern const std::string_view kPageCss;

}  // namespace osk::web
