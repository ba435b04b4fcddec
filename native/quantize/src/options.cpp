/*
 * Builds the reference-counted options node that the quantize pass reads from its pass context.
 * The constructor only stores what it is given and does no checking of its own; the pass refuses
 * unsupported or out-of-range settings before doing any work.
 */
#include "norvik/quantize/options.h"

namespace norvik::qt {

// Each argument goes to the node field of the same name. Strings are moved in, so the caller's
// temporaries are not copied a second time.
QuantizerOptions::QuantizerOptions(options::ForwardMode forward_mode, std::string forward_dir, std::string forward_list,
                                   options::Target target, std::string log_path, std::string jr_path,
                                   options::Saturation saturation, options::Per per, gorn::ScalarType qdtype,
                                   std::string mix_precision, std::string ftmp_csv, std::string raw_csv,
                                   std::string decode_dll, std::string input_norm, int32_t n, int32_t axis,
                                   int32_t batch, int32_t bin_num, float smooth_alpha, bool before_relu,
                                   bool normalize, bool debug, bool precheck, bool variance_strategy,
                                   bool cosimilarity_strategy, bool lstm_strategy, bool asymmetric,
                                   std::string no_transinput, std::string no_imgmake)
    : ObjectRef(new QuantizerOptionsNode()) {
  QuantizerOptionsNode* o = get();
  o->forward_mode = forward_mode;
  o->forward_dir = std::move(forward_dir);
  o->forward_list = std::move(forward_list);
  o->target = target;
  o->log_path = std::move(log_path);
  o->jr_path = std::move(jr_path);
  o->saturation = saturation;
  o->per = per;
  o->qdtype = std::move(qdtype);
  o->mix_precision = std::move(mix_precision);
  o->ftmp_csv = std::move(ftmp_csv);
  o->raw_csv = std::move(raw_csv);
  o->decode_dll = std::move(decode_dll);
  o->input_norm = std::move(input_norm);
  o->n = n;
  o->axis = axis;
  o->batch = batch;
  o->bin_num = bin_num;
  o->smooth_alpha = smooth_alpha;
  o->before_relu = before_relu;
  o->normalize = normalize;
  o->debug = debug;
  o->precheck = precheck;
  o->variance_strategy = variance_strategy;
  o->cosimilarity_strategy = cosimilarity_strategy;
  o->lstm_strategy = lstm_strategy;
  o->asymmetric = asymmetric;
  o->no_transinput = std::move(no_transinput);
  o->no_imgmake = std::move(no_imgmake);
  // These fields take no argument. While they stay false and empty, NetworkInputs stores every
  // input as qdtype and makes every input from an image.
  o->reserved_int = 0;
  o->no_imgmake_all = false;
  o->no_transinput_all = false;
  o->no_transinput_indexes.clear();
  o->no_imgmake_indexes.clear();
  o->reserved_list.clear();
}

}  // namespace norvik::qt
