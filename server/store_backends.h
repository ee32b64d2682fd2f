// What the two kinds of store share inside the server: their openers and the sample entries.
#pragma once

#include <memory>
#include <string>

#include "server/store.h"

namespace dravik {

std::unique_ptr<Store> OpenSqliteStore(const std::string& path, const StoreOptions& options,
                                       std::string& error);
std::unique_ptr<Store> OpenPostgresStore(const std::string& uri, const StoreOptions& options,
                                         std::string& error);

// The entries a new database gets when asked for samples: posted `days_ago` days before now.
struct SampleEntry {
  int days_ago;
  const char* title;
  const char* body;
};
inline constexpr SampleEntry kSampleEntries[] = {
    {3, "Welcome to Dravik",
     "This blog is for subscribers. Its entries reach you only through the Dravik reader, which "
     "proves to the server that it is the genuine agent before the server answers."},
    {2, "Reading offline",
     "The reader keeps a sealed copy of the last entries it received. When the server does not "
     "answer, it shows that copy and says so at the top."},
    {1, "Comments are open",
     "Use the Dravik comment form to leave a comment: a name of up to 100 characters and a "
     "comment of up to 2,000."},
};

}  // namespace dravik
