// The XML reader beside pugixml on the same UTF-16 documents: a typical event document of the
// OSK engine (about 300 characters) and a large document (about 200,000 characters). Our side
// reads every node and copies each name and value, as the event parser does (and, as a second
// figure, only walks the nodes); pugixml parses the buffer into its tree and visits every
// node's name and value. The run ends with the ratios (pugixml time / our time: above 1 means
// ours is faster), and the event document's with copies the other way up, beside its goal.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <string>

#include "runtime/runtime.h"
#include "tests/support/test_keld.h"
#include "xml/xml_reader.h"

namespace {

const std::u16string kEvent =
    u"<Event><Action Type=\"Click\" ID=\"Post\"/><State><TextBox ID=\"Author\">Jane Example"
    u"</TextBox><TextBox ID=\"Comment\">A short comment with an &amp; and &lt;b&gt; in it, typed "
    u"into the form of the agent.</TextBox><CheckBox ID=\"Notify\" Checked=\"Checked\"/>"
    u"<RadioButton ID=\"Public\" Checked=\"Unchecked\"/></State></Event>";

std::u16string LargeDocument() {
  std::u16string d = u"<?xml version=\"1.0\"?><Entries xmlns=\"urn:dravik\">\n";
  for (int i = 0; d.size() < 200000; ++i) {
    std::u16string n = dvtest::U16(std::to_string(i));
    d += u"  <Entry ID=\"e" + n + u"\" Author='author " + n +
         u"' Date=\"2026-12-30\">\n"
         u"    <Title>Entry number " +
         n +
         u" &amp; more</Title>\n"
         u"    <Body>Some text of the entry, with a reference &#x263A; and a few words "
         u"more to make it a paragraph of ordinary length.</Body>\n"
         u"    <!-- entry " +
         n +
         u" -->\n"
         u"  </Entry>\n";
  }
  return d + u"</Entries>\n";
}

void Free(WCHAR* text) {
  if (text != nullptr) HeapFree(GetProcessHeap(), 0, text);
}

// Reads every node, copying names, values and attributes when `copies` is set (as a consumer
// of the reader must to look at them); returns the node count.
size_t OursRead(const std::u16string& document, bool copies) {
  XmlReader* reader = nullptr;
  if (XmlReaderCreate(document.c_str(), &reader) != 0) std::abort();
  size_t nodes = 0;
  for (;;) {
    ++nodes;
    XmlNodeType type;
    XmlReaderGetNodeType(reader, &type);
    if (type == XmlNodeType_EndOfDocument) break;
    if (!copies) {
      if (XmlReaderRead(reader) != 0) std::abort();
      continue;
    }
    WCHAR* name = nullptr;
    WCHAR* value = nullptr;
    if (type == XmlNodeType_Element || type == XmlNodeType_EmptyElement) {
      XmlReaderGetName(reader, &name);
      Free(name);
      uint32_t count = 0;
      XmlReaderGetAttributeCount(reader, &count);
      for (uint32_t i = 0; i < count; ++i) {
        XmlReaderGetAttribute(reader, i, &name, &value);
        Free(name);
        Free(value);
      }
    } else if (type == XmlNodeType_Text || type == XmlNodeType_Reference ||
               type == XmlNodeType_Whitespace || type == XmlNodeType_Comment) {
      XmlReaderGetValue(reader, &value);
      Free(value);
    }
    if (XmlReaderRead(reader) != 0) std::abort();
  }
  XmlReaderDestroy(reader);
  return nodes;
}

size_t Visit(const pugi::xml_node& node) {
  size_t nodes = 1;
  benchmark::DoNotOptimize(node.name());
  benchmark::DoNotOptimize(node.value());
  for (pugi::xml_attribute a : node.attributes()) benchmark::DoNotOptimize(a.value());
  for (pugi::xml_node child : node.children()) nodes += Visit(child);
  return nodes;
}

size_t PugiRead(const std::u16string& document) {
  pugi::xml_document dom;
  unsigned flags = pugi::parse_default | pugi::parse_declaration | pugi::parse_comments;
  if (!dom.load_buffer(document.data(), document.size() * 2, flags, pugi::encoding_utf16_le)) {
    std::abort();
  }
  return Visit(dom);
}

// Keeps each benchmark's time per iteration: the median when the run is repeated
// (--benchmark_repetitions), else the single run's.
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      std::string name = r.run_name.str();
      if (!median && medians_.count(name) != 0) continue;
      if (median) medians_.insert(name);
      ns[name] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  dvtest::TestKeld::Get();  // the Keld that serves the heap's pages
  // A running agent always holds some blocks (its KCAID buffer lives as long as the process),
  // so the heap keeps a segment; without one every run would fetch and return pages.
  void* resident = HeapAlloc(GetProcessHeap(), 0, 64, nullptr);
  benchmark::DoNotOptimize(resident);
  static const std::u16string large = LargeDocument();
  struct Workload {
    const char* name;
    const std::u16string* document;
  } workloads[] = {{"event", &kEvent}, {"large", &large}};
  for (const Workload& w : workloads) {
    const std::u16string* d = w.document;
    for (bool copies : {true, false}) {
      std::string name = std::string(w.name) + (copies ? "/ours" : "/ours-nodes-only");
      benchmark::RegisterBenchmark(name.c_str(), [d, copies](benchmark::State& s) {
        for (auto _ : s) benchmark::DoNotOptimize(OursRead(*d, copies));
        s.SetBytesProcessed(s.iterations() * d->size() * 2);
      });
    }
    benchmark::RegisterBenchmark((std::string(w.name) + "/pugixml").c_str(),
                                 [d](benchmark::State& s) {
                                   for (auto _ : s) benchmark::DoNotOptimize(PugiRead(*d));
                                   s.SetBytesProcessed(s.iterations() * d->size() * 2);
                                 });
  }
  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  std::printf("\n%-24s %12s %12s  %s\n", "workload", "ours", "pugixml", "ratio (pugixml / ours)");
  for (const Workload& w : workloads) {
    auto theirs = recorder.ns.find(std::string(w.name) + "/pugixml");
    for (const char* variant : {"/ours", "/ours-nodes-only"}) {
      auto ours = recorder.ns.find(std::string(w.name) + variant);
      if (ours == recorder.ns.end() || theirs == recorder.ns.end()) continue;
      std::printf("%-24s %9.0f ns %9.0f ns  %.2fx\n", (std::string(w.name) + variant).c_str(),
                  ours->second, theirs->second, theirs->second / ours->second);
    }
  }
  auto ours = recorder.ns.find("event/ours");
  auto theirs = recorder.ns.find("event/pugixml");
  if (ours != recorder.ns.end() && theirs != recorder.ns.end() && theirs->second > 0) {
    std::printf("event document with copies, our time / pugixml's: %.2f (goal at most 1.0)\n",
                ours->second / theirs->second);
  }
  return 0;
}
