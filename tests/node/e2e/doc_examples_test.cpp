// The examples of doc/rpc.md and doc/p2p.md are run against a real node on
// the chain they were written from, so the documents cannot drift from the
// program. An example is a ```console block: lines starting with "$ " are
// commands for /bin/sh, the lines after one are its expected output.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "node_process.hpp"
#include "test_support.hpp"

namespace zlt_node {
namespace {

using zlt_test::NodeProcess;

// The addresses the documents use, as a reader would start the node.
constexpr std::string_view kDocumentedRpc = "127.0.0.1:4001";
constexpr std::string_view kDocumentedP2p = "127.0.0.1 4000";

struct Example {
    std::string document;
    int line = 0;  // of the command, for the failure message
    std::string command;
    std::string expected;
};

std::vector<Example> examples_in(const std::string& document) {
    std::istringstream text(zlt_test::read_file(std::filesystem::path(ZLT_DOC_DIR) / document));
    std::vector<Example> examples;
    bool in_console = false;
    int number = 0;
    for (std::string line; std::getline(text, line);) {
        ++number;
        if (!in_console) {
            in_console = line == "```console";
        } else if (line == "```") {
            in_console = false;
        } else if (line.starts_with("$ ")) {
            examples.push_back({document, number, line.substr(2), ""});
        } else if (!examples.empty()) {
            examples.back().expected += line + "\n";
        }
    }
    return examples;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Standard output of `command` as a terminal shows it: no carriage returns,
// no trailing line breaks (bodies end without one).
std::string run_shell(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return "<popen failed>";
    std::string output;
    char chunk[4096];
    while (const std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe.get())) output.append(chunk, got);
    std::erase(output, '\r');
    while (output.ends_with('\n')) output.pop_back();
    return output;
}

TEST(DocumentExamples, EveryExampleGivesTheOutputShown) {
    NodeProcess node({.fixture_chain = "chain_5.json"});
    ASSERT_TRUE(node.wait_until_listening()) << "the servers did not start\n" << node.text(zlt_test::Stream::err);
    const unsigned rpc_port = node.rpc_port();
    const unsigned p2p_port = node.p2p_port();

    std::vector<Example> examples = examples_in("rpc.md");
    const std::vector<Example> p2p_examples = examples_in("p2p.md");
    ASSERT_GE(examples.size(), 10u) << "rpc.md lost its examples";
    ASSERT_GE(p2p_examples.size(), 1u) << "p2p.md lost its nc exchange";
    examples.insert(examples.end(), p2p_examples.begin(), p2p_examples.end());

    for (const Example& example : examples) {
        std::string command = example.command;
        replace_all(command, kDocumentedRpc, zlt_test::loopback(rpc_port));
        replace_all(command, kDocumentedP2p, "127.0.0.1 " + std::to_string(p2p_port));
        ASSERT_NE(command, example.command) << example.document << ":" << example.line
                                            << ": the example names neither documented address";
        std::string expected = example.expected;
        while (expected.ends_with('\n')) expected.pop_back();
        EXPECT_EQ(run_shell(command), expected) << example.document << ":" << example.line << ": $ "
                                                << example.command;
    }
}

}  // namespace
}  // namespace zlt_node
