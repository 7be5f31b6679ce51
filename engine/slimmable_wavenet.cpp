/*
 * Runs a WaveNet whose channel widths can change while audio plays, by cutting narrower weight
 * lists out of the full one and building a new model from each. SetSlimmableSize maps a size to
 * one width per layer array, builds the model on the calling thread and publishes it through the
 * atomic staged_model slot. The next process call swaps it in and hands the replaced model back
 * through retired_model, to be freed by a later SetSlimmableSize or Reset. settled_channels and
 * published_channels are the control side's record of what the audio thread runs and what was last
 * offered to it.
 */
#include "slimmable_wavenet.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "checked.h"
#include "model.h"

namespace neural::slimmable_wavenet
{
namespace
{
using wavenet::GatingMode;
using wavenet::LayerArrayParams;

// Appends the kept part of one pointwise block (out_full rows of in_full values, then an optional
// bias of out_full values) to `out`: the first in_new values of each of the first out_new rows.
// `taps` > 1 cuts a dilated convolution's block, whose values per input channel are its taps.
void extract_conv1x1(const std::vector<float>& full, std::size_t& position, const int in_full, const int out_full,
                     const int in_new, const int out_new, const bool bias, std::vector<float>& out,
                     const int taps = 1)
{
    if (out_full <= 0)
        return;
    // The bound covers the full block, not just the kept part, because position moves past all of
    // it. The cast comes first so that the product is formed in size_t.
    const std::size_t needed = static_cast<std::size_t>(out_full) * in_full * taps + (bias ? out_full : 0);
    if (position + needed > full.size())
        throw std::runtime_error("SlimmableWavenet: weight list ends inside a block being narrowed");
    for (int r = 0; r < out_full; ++r)
    {
        for (int i = 0; i < in_full; ++i)
        {
            // With 3 inputs and 2 rows cut to 2 inputs and 1 row, one tap and a bias, the block
            // holds 8 values: offsets 0 and 1 are kept here, offset 6 is kept as the bias, and
            // position ends 8 further on.
            if (r < out_new && i < in_new)
                out.insert(out.end(), full.begin() + position, full.begin() + position + taps);
            // Advances over dropped values too, otherwise the next block would be read from the
            // wrong place.
            position += taps;
        }
    }
    if (bias)
    {
        // Relies on out_new not exceeding out_full: the loop above caps the rows by itself, this
        // range does not.
        out.insert(out.end(), full.begin() + position, full.begin() + position + out_new);
        position += out_full;
    }
}

// A block kept whole.
void copy_block(const std::vector<float>& full, std::size_t& position, const std::size_t count, std::vector<float>& out)
{
    if (position + count > full.size())
        throw std::runtime_error("SlimmableWavenet: weight list ends inside a block being narrowed");
    out.insert(out.end(), full.begin() + position, full.begin() + position + count);
    position += count;
}

// Refuses layouts the cuts cannot handle: extract_conv1x1 walks every output row across every
// input, which only fits an ungrouped block. Inactive stages are not tested, as no block is read
// for them.
void check_narrowable(const LayerArrayParams& params)
{
    if (params.head_kernel_size != 1)
        throw std::runtime_error("SlimmableWavenet: head rechannel kernel_size must be 1 (slimming with head "
                                 "kernel_size > 1 is not implemented)");
    if (params.groups_input != 1)
        throw std::runtime_error("SlimmableWavenet: groups_input > 1 not supported");
    if (params.groups_input_mixin != 1)
        throw std::runtime_error("SlimmableWavenet: groups_input_mixin > 1 not supported");
    if (params.layer1x1_params.active && params.layer1x1_params.groups != 1)
        throw std::runtime_error("SlimmableWavenet: layer1x1 groups > 1 not supported");
    if (params.head1x1_params.active && params.head1x1_params.groups != 1)
        throw std::runtime_error("SlimmableWavenet: head1x1 groups > 1 not supported");
    // A grouped FiLM stores its weights group by group, which the row cut below would scramble.
    for (const auto* film : {&params.conv_pre_film_params, &params.conv_post_film_params,
                             &params.input_mixin_pre_film_params, &params.input_mixin_post_film_params,
                             &params.activation_pre_film_params, &params.activation_post_film_params,
                             &params.layer1x1_post_film_params, &params.head1x1_post_film_params})
        if (film->active && film->groups != 1)
            throw std::runtime_error("SlimmableWavenet: FiLM groups > 1 not supported");
}

// An empty result means the array stays at its full width. Without an explicit list every width up
// to the full one is allowed, so 4 channels give {1, 2, 3, 4}. The order and limits of an explicit
// list are checked later, in the SlimmableWavenet constructor.
std::vector<int> allowed_channels_of(const nlohmann::json& layer)
{
    if (!layer.is_object() || !layer.contains("slimmable") || !layer.at("slimmable").is_object())
        return {};
    const nlohmann::json& slimmable = layer.at("slimmable");
    const std::string method = slimmable.value("method", std::string());
    if (method != "slice_channels_uniform")
        throw std::runtime_error("SlimmableWavenet: unsupported slimmable method '" + method + "'");
    std::vector<int> allowed;
    if (slimmable.contains("kwargs") && slimmable.at("kwargs").is_object() &&
        slimmable.at("kwargs").contains("allowed_channels"))
    {
        for (const auto& entry : slimmable.at("kwargs").at("allowed_channels"))
            allowed.push_back(checked::get_int(entry, "SlimmableWavenet: allowed_channels entry " +
                                                          std::to_string(allowed.size())));
    }
    else
    {
        // The layer array's parse has already bounded "channels".
        const int channels = checked::value_int(layer, "channels", 0, "SlimmableWavenet: channels");
        for (int c = 1; c <= channels; ++c)
            allowed.push_back(c);
    }
    return allowed;
}
} // namespace

std::unique_ptr<DSP> SlimmableWavenetConfig::create(std::vector<float> weights, const double sampleRate)
{
    // 1-2.
    const nlohmann::json& model = config.is_object() && config.contains("model") ? config.at("model") : config;
    // Has to come before the width lists are read, because allowed_channels_of counts up to
    // "channels" and relies on the parse having bounded it.
    wavenet::WaveNetConfig parsed = wavenet::parse_config_json(model, sampleRate);

    // 3.
    std::vector<std::vector<int>> allowed;
    for (const auto& layer : model.at("layers"))
        allowed.push_back(allowed_channels_of(layer));

    // 4.
    nlohmann::json condition;
    // Kept as JSON rather than as a built object, because each model made for new widths needs a
    // condition DSP of its own.
    if (model.contains("condition_dsp") && !model.at("condition_dsp").is_null())
        condition = model.at("condition_dsp");

    // 5-7.
    return std::make_unique<SlimmableWavenet>(std::move(parsed.layer_array_params), std::move(allowed),
                                              parsed.in_channels, parsed.head_scale, parsed.with_head,
                                              std::move(condition), std::move(weights), sampleRate);
}

namespace
{
// Called in the base-class initializer, before the vector is moved into its member, so it still
// sees the parameters.
int last_head_size(const std::vector<LayerArrayParams>& params)
{
    return params.empty() ? 0 : params.back().head_size;
}
} // namespace

SlimmableWavenet::SlimmableWavenet(std::vector<LayerArrayParams> layer_array_params,
                                   std::vector<std::vector<int>> per_array_allowed_channels, const int in_channels,
                                   const float head_scale, const bool with_head, nlohmann::json condition_dsp_config,
                                   std::vector<float> weights, const double expected_sample_rate)
    : DSP(in_channels, last_head_size(layer_array_params), expected_sample_rate)
    , layer_array_params(std::move(layer_array_params))
    , per_array_allowed_channels(std::move(per_array_allowed_channels))
    , in_channels(in_channels)
    , head_scale(head_scale)
    , with_head(with_head)
    , condition_dsp_config(std::move(condition_dsp_config))
    , weights(std::move(weights))
{
    // The constructor arguments of the same names have been moved from, so the members must be
    // reached through this.
    const auto& arrays = this->layer_array_params;
    const auto& lists = this->per_array_allowed_channels;
    if (lists.size() != arrays.size())
        throw std::runtime_error("SlimmableWavenet: per_array_allowed_channels size must match number of layer arrays");
    bool any = false;
    for (std::size_t i = 0; i < lists.size(); ++i)
    {
        const auto& list = lists[i];
        if (list.empty())
            continue;
        any = true;
        // A width below 1 would build an array without channels.
        if (list.front() < 1)
            throw std::runtime_error("SlimmableWavenet: allowed_channels entries must be >= 1");
        // Strictly ascending, so duplicates are refused as well, and the test of the first entry
        // covers the whole list.
        for (std::size_t k = 1; k < list.size(); ++k)
            if (list[k] <= list[k - 1])
                throw std::runtime_error("SlimmableWavenet: allowed_channels must be sorted ascending");
        // Makes the top size select the unmodified model and, with the ascending order, keeps
        // every width within the stored weights.
        if (list.back() != arrays[i].channels)
            throw std::runtime_error(
                "SlimmableWavenet: last allowed_channels entry must equal the full channel count for that array");
    }
    if (!any)
        throw std::runtime_error("SlimmableWavenet: at least one layer array must have allowed_channels");
    if (with_head)
        throw std::runtime_error("SlimmableWavenet: post-stack head is not supported");

    std::vector<int> widths;
    for (const auto& params : arrays)
        widths.push_back(params.channels);
    _pending_clear_release();
    // WaveNet's constructor throws when the weight count does not fit, so a bad list is refused
    // here, before any cut is taken from it.
    active_model = _create_wavenet_for_channels(widths);
    current_channels = widths;
    published_channels = widths;
    settled_channels = widths;
}

// Both slots hold owning raw pointers, so a model that was not picked up or collected is deleted
// by hand.
SlimmableWavenet::~SlimmableWavenet()
{
    delete staged_model.exchange(nullptr);
    delete retired_model.exchange(nullptr);
}

void SlimmableWavenet::_pending_clear_release() { delete staged_model.exchange(nullptr, std::memory_order_acq_rel); }

// The exchange takes a record out of the slot as it reads it, so it is deleted only once even if
// process stores another at the same moment.
void SlimmableWavenet::collect_retired_() { delete retired_model.exchange(nullptr, std::memory_order_acq_rel); }

// The narrow path walks the full weight list once with a single position, in the order in which
// the model reads its weights, and appends the kept values to cut. A block skipped or visited out
// of turn would shift everything after it.
std::unique_ptr<DSP> SlimmableWavenet::_create_wavenet_for_channels(const std::vector<int>& channels)
{
    const std::size_t n = layer_array_params.size();
    bool full = true;
    for (std::size_t i = 0; i < n; ++i)
        full = full && channels.at(i) == layer_array_params[i].channels;

    std::vector<LayerArrayParams> params;
    std::vector<float> cut;
    // Full width bypasses check_narrowable, so a model with grouped convolutions, for example, can
    // still load, and only a request for a narrower width throws.
    if (full)
    {
        params = layer_array_params;
        cut = weights;
    }
    else
    {
        for (const auto& array : layer_array_params)
            check_narrowable(array);
        cut.reserve(weights.size());
        std::size_t position = 0;
        for (std::size_t i = 0; i < n; ++i)
        {
            const LayerArrayParams& p = layer_array_params[i];
            const int C = p.channels;
            const int B = p.bottleneck;
            const int K = p.condition_size;
            // The bottleneck b shrinks in proportion, rounded down but not below 1: with C = 16
            // and B = 8, c = 6 gives b = 3 and c = 1 gives b = 1. Without layer1x1 it simply takes
            // the width c.
            const int c = channels[i];
            // In 64 bits: the product of two widths can pass int.
            const int b = p.layer1x1_params.active
                              ? static_cast<int>(std::max<std::int64_t>(1, std::int64_t{c} * B / C))
                              : c;
            const int in_full = p.input_size;
            // The first array reads the unchanged input; a later one is fed by the array before it
            // and so takes that array's chosen width.
            const int in_new = i == 0 ? p.input_size : channels[i - 1];
            // The last array keeps its own head size, so the number of output channels is the same
            // at every width.
            const int hs_new = i + 1 < n ? channels[i + 1] : p.head_size;
            const int H1 = p.head1x1_params.out_channels;
            const int hin_full = p.head1x1_params.active ? H1 : B;
            // An active head1x1 keeps its output size H1, so only an array without one gets a
            // narrower head sum.
            const int hin_new = p.head1x1_params.active ? H1 : b;

            extract_conv1x1(weights, position, in_full, C, in_new, c, false, cut);
            for (int j = 0; j < p.num_layers(); ++j)
            {
                // Gated and blended layers need two halves, so the convolution and the mixin have
                // twice the bottleneck rows: b = 3 gives r = 6.
                const int g = p.gating_modes[j] == GatingMode::NONE ? 1 : 2;
                const int R = B * g;
                const int r = b * g;
                const int k = p.kernel_sizes[j];
                // The kept rows are the first ones of the full output, also for gated and blended layers.
                extract_conv1x1(weights, position, C, R, c, r, true, cut, k);
                // The condition keeps its K channels at every width, so only the mixin's rows are
                // cut.
                extract_conv1x1(weights, position, K, R, K, r, false, cut);
                if (p.layer1x1_params.active)
                    extract_conv1x1(weights, position, B, C, b, c, true, cut);
                if (p.head1x1_params.active)
                    extract_conv1x1(weights, position, B, H1, b, H1, true, cut);
                const auto film = [&](const wavenet::_FiLMParams& f, const int d_full, const int d_new) {
                    if (!f.active)
                        return;
                    const int s = f.shift ? 2 : 1;
                    extract_conv1x1(weights, position, K, d_full * s, K, d_new * s, true, cut);
                };
                // For stages whose signal keeps its size. Each row has K weights and one bias, so
                // K = 1 and d = 8 with a shift make 2 * 8 * 2 = 32 values.
                const auto film_whole = [&](const wavenet::_FiLMParams& f, const int d) {
                    if (!f.active)
                        return;
                    const std::size_t s = f.shift ? 2 : 1;
                    copy_block(weights, position, static_cast<std::size_t>(K + 1) * d * s, cut);
                };
                // These calls follow the order of the FiLM members in the layer, which is also the
                // order of their weights.
                film(p.conv_pre_film_params, C, c);
                film(p.conv_post_film_params, R, r);
                film_whole(p.input_mixin_pre_film_params, K);
                film(p.input_mixin_post_film_params, R, r);
                film(p.activation_pre_film_params, R, r);
                film(p.activation_post_film_params, B, b);
                // Without its 1x1 convolution the stage is passed over whatever its own active
                // flag says, and position stays put.
                if (p.layer1x1_params.active)
                    film(p.layer1x1_post_film_params, C, c);
                if (p.head1x1_params.active)
                    film_whole(p.head1x1_post_film_params, H1);
            }
            extract_conv1x1(weights, position, hin_full, p.head_size, hin_new, hs_new, p.head_bias, cut);

            // Only the input size, head size, channels and bottleneck differ from the full array;
            // kernels, dilations and activations carry over.
            params.emplace_back(in_new, K, hs_new, p.head_kernel_size, c, b, p.kernel_sizes, p.dilations,
                                p.activation_configs, p.gating_modes, p.head_bias, p.groups_input,
                                p.groups_input_mixin, p.layer1x1_params, p.head1x1_params,
                                p.secondary_activation_configs, p.conv_pre_film_params, p.conv_post_film_params,
                                p.input_mixin_pre_film_params, p.input_mixin_post_film_params,
                                p.activation_pre_film_params, p.activation_post_film_params,
                                p.layer1x1_post_film_params, p.head1x1_post_film_params);
        }
        // The model takes its head scale from the last weight, so the cut list must end with it
        // too.
        copy_block(weights, position, 1, cut); // head scale
    }

    std::unique_ptr<DSP> condition;
    if (!condition_dsp_config.is_null())
        condition = get_dsp(condition_dsp_config);
    // Until Reset has supplied a positive rate, the expected one is used.
    const double rate = reset_sample_rate > 0.0 ? reset_sample_rate : expected_sample_rate;
    auto model = std::make_unique<wavenet::WaveNet>(in_channels, params, head_scale, with_head, std::nullopt,
                                                    std::move(cut), std::move(condition), rate);
    model->SetPrewarmOnReset(prewarm_on_reset);
    return model;
}

// Divides the range 0 to 1 into equal shares, one per list entry. With {4, 8, 16}, size 0.5 gives
// floor(1.5) = 1 and so 8, while size 1.0 gives 3, clamped to 2, and so 16. Negative sizes and NaN
// choose the narrowest entry.
std::vector<int> SlimmableWavenet::channels_for_size_(const double size) const
{
    std::vector<int> channels;
    for (std::size_t i = 0; i < layer_array_params.size(); ++i)
    {
        const auto& list = per_array_allowed_channels[i];
        if (list.empty())
        {
            channels.push_back(layer_array_params[i].channels);
            continue;
        }
        const double count = static_cast<double>(list.size());
        // Clamped in double first: a NaN or a huge size must not reach the integer conversion.
        const double index = std::isnan(size) ? 0.0 : std::clamp(std::floor(size * count), 0.0, count - 1.0);
        channels.push_back(list[static_cast<std::size_t>(index)]);
    }
    return channels;
}

// Belongs on a control thread, since it locks, allocates and may throw. On a normal return the
// slot either holds a model of the wanted widths or is empty because the audio thread already has
// them.
void SlimmableWavenet::SetSlimmableSize(const double size)
{
    const std::vector<int> wanted = channels_for_size_(size);
    std::lock_guard<std::mutex> lock(swap_mutex);

    // Take back whatever still waits. Finding nothing means the audio thread has taken the last
    // published model (or nothing was pending), so it runs, or is about to run, those widths.
    // Deciding from this record instead of from the audio thread's own view never loses a request
    // that races with a pick-up.
    std::unique_ptr<StagedSlimModel> waiting(staged_model.exchange(nullptr, std::memory_order_acq_rel));
    if (!waiting)
        settled_channels = published_channels;
    collect_retired_();

    // If 16 channels run, 8 are waiting and 16 are requested again, the exchange above has already
    // withdrawn the 8 and nothing has to be built.
    if (wanted == settled_channels)
    {
        published_channels = settled_channels; // the waiting model of other widths is dropped
        return;
    }
    // The withdrawn model already has these widths, so it goes back without a rebuild, and
    // published_channels still names them.
    if (waiting && waiting->channels == wanted)
    {
        staged_model.store(waiting.release(), std::memory_order_release);
        return;
    }

    auto staged = std::make_unique<StagedSlimModel>();
    try
    {
        staged->model = _create_wavenet_for_channels(wanted);
        staged->channels = wanted;
        // Before the first Reset there is no block size to prepare for; that Reset then reaches
        // this model through the slot, or as the active model once it is picked up.
        if (reset_max_buffer_size > 0)
            staged->model->Reset(reset_sample_rate, reset_max_buffer_size);
    }
    catch (...)
    {
        // The running model and the one that was waiting stay as they were.
        if (waiting)
            staged_model.store(waiting.release(), std::memory_order_release);
        throw;
    }
    // The release pairs with the acquiring exchange in process, so the audio thread sees a
    // completely built model. It comes after building and Reset, whose failure must leave the
    // older model in place.
    staged_model.store(staged.release(), std::memory_order_release);
    published_channels = wanted;
}

// Returns the sizes at which channels_for_size_ moves to another entry. Lists of 2 and 3 entries
// together give 1/3, 1/2 and 2/3; a list with fewer than two entries adds none.
std::vector<double> SlimmableWavenet::GetSlimmableSizeBreakpoints() const
{
    std::vector<double> breakpoints;
    for (const auto& list : per_array_allowed_channels)
    {
        const std::size_t count = list.size();
        for (std::size_t k = 1; k < count; ++k)
            breakpoints.push_back(static_cast<double>(k) / static_cast<double>(count));
    }
    std::sort(breakpoints.begin(), breakpoints.end());
    // Only neighbours are compared, hence the sort. Equal fractions such as 1/2 and 2/4 round to
    // the same double, so exact comparison is enough.
    breakpoints.erase(std::unique(breakpoints.begin(), breakpoints.end()), breakpoints.end());
    return breakpoints;
}

void SlimmableWavenet::process(double** input, double** output, const int num_frames)
{
    // One exchange per block; on a switch the record carries the replaced model back to the control
    // thread, so nothing is locked or freed here.
    if (StagedSlimModel* staged = staged_model.exchange(nullptr, std::memory_order_acq_rel))
    {
        // After both swaps the record holds the old model with its widths, and the same allocation
        // travels back through the retired slot.
        std::swap(active_model, staged->model);
        std::swap(current_channels, staged->channels);
        // Every pick-up follows a SetSlimmableSize that emptied the retired slot, so it is free.
        if (StagedSlimModel* uncollected = retired_model.exchange(staged, std::memory_order_acq_rel))
            delete uncollected;
    }
    if (active_model)
        active_model->process(input, output, num_frames);
}

void SlimmableWavenet::Reset(const double sampleRate, const int maxBufferSize)
{
    // Keeps SetSlimmableSize from building a model while rate and block size change, so a staged
    // model is either built with the new values or reset below.
    std::lock_guard<std::mutex> lock(swap_mutex);
    reset_sample_rate = sampleRate;
    reset_max_buffer_size = maxBufferSize;
    collect_retired_();
    if (active_model)
        active_model->Reset(sampleRate, maxBufferSize);
    // Loaded rather than exchanged, so the model stays published for the next process call.
    if (StagedSlimModel* staged = staged_model.load(std::memory_order_acquire))
        staged->model->Reset(sampleRate, maxBufferSize);
}

void SlimmableWavenet::prewarm()
{
    if (active_model)
        active_model->prewarm();
    // The waiting model is warmed as well, so that it does not start cold after the switch.
    if (StagedSlimModel* staged = staged_model.load(std::memory_order_acquire))
        staged->model->prewarm();
}

void SlimmableWavenet::SetPrewarmOnReset(const bool prewarmOnReset)
{
    // Covers the running and the waiting model below; later ones receive the setting in
    // _create_wavenet_for_channels.
    DSP::SetPrewarmOnReset(prewarmOnReset);
    if (active_model)
        active_model->SetPrewarmOnReset(prewarmOnReset);
    if (StagedSlimModel* staged = staged_model.load(std::memory_order_acquire))
        staged->model->SetPrewarmOnReset(prewarmOnReset);
}
} // namespace neural::slimmable_wavenet
