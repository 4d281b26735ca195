// The configuration file reader end to end: parse, then destroy the Config
// or the parser's leftovers, so LeakSanitizer sees every record that is not
// freed. A configuration test, so a Log element never opens a file.
#include "config/config.h"
#include "config/config_parser.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  ConfigParser* parser = configParserCreate(fuzzWriteInput(data, size));
  FUZZ_CHECK(parser != nullptr);
  configParserSetCheckOnly(parser, 1);
  if (configParserParse(parser)) {
    FUZZ_CHECK(configParserGetStatus(parser) == kConfigParserOk);
    Config* config = configParserGetConfig(parser);
    FUZZ_CHECK(config != nullptr);
    configParserDestroy(parser, 0);
    configDestroy(config);
  } else {
    const int status = configParserGetStatus(parser);
    FUZZ_CHECK(status == kConfigParserConfigError || status == kConfigParserNoMemory);
    configParserDestroy(parser, 1);
  }
  // A file that was read leaves its process-wide settings; each input starts
  // from none.
  configSetFipsEnable(0);
  configClearPluginInstallRoot();
  return 0;
}
