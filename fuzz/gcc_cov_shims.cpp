// g++'s comparison tracing also reports floating-point comparisons, which
// libFuzzer has no hooks for; they carry nothing it could use, so they are
// dropped here.
extern "C" {
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
}
