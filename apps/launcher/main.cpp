// talusk, morvit, plendra and kastiro: one source; the build picks the program by a TOVRA_LAUNCHER_*
// definition. The marker texts are read out of the executable by the job system's tooling; the program
// itself only keeps them in the image.
#include "apps/launcher/launcher.h"
#include "build_marker.h"

namespace {

#if defined(TOVRA_LAUNCHER_TALUSK)
constexpr std::string_view kProgramName = "talusk";
[[gnu::used]] constexpr char kMarkerA[] =
    "tovra.verify-visuals.request.v1\ttovra.verify-visuals.receipt.v1\ttovra.verify-visuals.inventory.v1\t"
    "stations\tradar\tartifacts\tnative-scoring\tnative-rendering\tcase-scorecard-inputs-v1";
#elif defined(TOVRA_LAUNCHER_MORVIT)
constexpr std::string_view kProgramName = "morvit";
[[gnu::used]] constexpr char kMarkerA[] =
    "tovra.obs-scorecard.manifest.v1\ttovra.obs-scorecard.receipt.v1\tnative-paired-scoring\t"
    "case-block-bootstrap";
#elif defined(TOVRA_LAUNCHER_PLENDRA)
constexpr std::string_view kProgramName = "plendra";
[[gnu::used]] constexpr char kMarkerA[] =
    "tovra-plendra-v1\tfrom-netcdf\t--netcdf\t--out\t--source-id\t--lattice\t--variable\t--lat\t--lon\t"
    "--issue\t--causal\t--receipt\t--source-kind\t--package\t--revision";
#elif defined(TOVRA_LAUNCHER_KASTIRO)
constexpr std::string_view kProgramName = "kastiro";
[[gnu::used]] constexpr char kMarkerA[] =
    "tovra-kastiro-products-v1\tmean\tspread\tprob\tpmm\tpaintball\ttovra-kastiro-fields-v1\tFIELD\tname\t"
    "title\tunits\tdefault_threshold\tunit_slug\ttovra-kastiro-events-v1\tRENDERED\tSKIPPED\tFAILED\t"
    "tovra-kastiro-vocabulary-v1\tMEMBERS\tCOVERAGE\tTIES";
[[gnu::used]] constexpr char kMarkerB[] =
    "tovra-ensemble-diagnostic-reduce.v1\tf32-words\tf64-two-pass\tmember-order\tsha256";
#else
#error "define one of TOVRA_LAUNCHER_TALUSK, _MORVIT, _PLENDRA, _KASTIRO"
#endif

[[gnu::used]] constexpr char kBuildMarker[] = TOVRA_BUILD_MARKER;

}  // namespace

int main(int argc, char** argv) {
  launcher::prepare_process();
  launcher::keep_marker(kMarkerA);
#if defined(TOVRA_LAUNCHER_KASTIRO)
  launcher::keep_marker(kMarkerB);
#endif
  launcher::keep_marker(kBuildMarker);
  return launcher::launcher_main(kProgramName, argc, argv);
}
