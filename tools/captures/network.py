"""The capture network: one layer array of 23 dilated layers, 3 or 8 channels.

The torch module computes exactly what the plug-in's engine runs for this
fixed shape:

    h_0        = rechannel * x                          (C weights, no bias)
    z_l        = conv_l(h_l) + bias_l + mixin_l * x     (dilated, causal)
    a_l        = LeakyReLU_0.01(z_l)
    head_in   += a_l
    h_{l+1}    = h_l + W1x1_l a_l + b1x1_l              (residual 1x1)
    y          = head_scale * (head_conv_16(head_in) + head_bias)

`flatten_weights` writes the parameters in the engine's weight order and
`FastPathReference` is a plain numpy re-implementation of the engine's
block processing (ring buffers, prewarm on silence), used to check both.
"""

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

KERNEL_SIZES = [6] * 14 + [15, 15] + [6] * 7
DILATIONS = [1, 3, 7, 17, 41, 101, 239] * 2 + [1, 13] + [1, 3, 7, 17, 41, 101, 239]
HEAD_KERNEL = 16
NEGATIVE_SLOPE = 0.01
HEAD_SCALE = 0.02
# Frames of history the network looks back over (the output at time t reads
# inputs t - LOOKBACK .. t); the engine prewarms exactly this many frames.
LOOKBACK = sum(d * (k - 1) for k, d in zip(KERNEL_SIZES, DILATIONS)) + HEAD_KERNEL - 1
PREWARM_SAMPLES = LOOKBACK

assert LOOKBACK == 6346


def weight_count(channels):
    return 179 * channels * channels + 86 * channels + 2


class CaptureNet(nn.Module):
    def __init__(self, channels):
        super().__init__()
        c = channels
        self.channels = c
        self.rechannel = nn.Parameter(torch.randn(c) * 0.5)
        self.conv_w = nn.ParameterList()
        self.conv_b = nn.ParameterList()
        self.mixin = nn.ParameterList()
        self.res_w = nn.ParameterList()
        self.res_b = nn.ParameterList()
        for k in KERNEL_SIZES:
            bound = 1.0 / np.sqrt(c * k)
            self.conv_w.append(nn.Parameter(torch.empty(c, c, k).uniform_(-bound, bound)))
            self.conv_b.append(nn.Parameter(torch.empty(c).uniform_(-bound, bound)))
            self.mixin.append(nn.Parameter(torch.empty(c).uniform_(-1.0, 1.0)))
            b1 = 1.0 / np.sqrt(c)
            self.res_w.append(nn.Parameter(torch.empty(c, c).uniform_(-b1, b1)))
            self.res_b.append(nn.Parameter(torch.empty(c).uniform_(-b1, b1)))
        bh = 1.0 / np.sqrt(c * HEAD_KERNEL)
        self.head_w = nn.Parameter(torch.empty(c, HEAD_KERNEL).uniform_(-bh, bh))
        self.head_b = nn.Parameter(torch.zeros(1))

    def forward(self, x):
        """x: (batch, time).  Returns (batch, time - LOOKBACK): output j
        belongs to input sample j + LOOKBACK."""
        x = x.unsqueeze(1)
        h = x * self.rechannel.view(1, -1, 1)
        head = None
        for layer, (k, d) in enumerate(zip(KERNEL_SIZES, DILATIONS)):
            z = F.conv1d(h, self.conv_w[layer], self.conv_b[layer], dilation=d)
            keep = z.shape[-1]
            z = z + x[..., -keep:] * self.mixin[layer].view(1, -1, 1)
            a = F.leaky_relu(z, NEGATIVE_SLOPE)
            head = a if head is None else head[..., -keep:] + a
            h = h[..., -keep:] + F.conv1d(a, self.res_w[layer].unsqueeze(-1), self.res_b[layer])
        y = F.conv1d(head, self.head_w.unsqueeze(0), self.head_b)
        return HEAD_SCALE * y.squeeze(1)

    def run(self, x):
        """Output for every sample of x, starting from a silent history (as
        the engine after Reset); x is a 1-D numpy array."""
        with torch.no_grad():
            padded = np.concatenate([np.zeros(LOOKBACK, dtype=np.float32),
                                     np.asarray(x, dtype=np.float32)])
            return self.forward(torch.from_numpy(padded)[None, :])[0].numpy()


def flatten_weights(net):
    """The engine's weight stream: rechannel; per layer conv (out, in, tap),
    conv bias, mixin, 1x1 (out, in), 1x1 bias; head (channel, tap); head
    bias; head scale."""
    parts = [net.rechannel.detach().reshape(-1)]
    for layer in range(len(KERNEL_SIZES)):
        parts += [net.conv_w[layer].detach().reshape(-1),
                  net.conv_b[layer].detach().reshape(-1),
                  net.mixin[layer].detach().reshape(-1),
                  net.res_w[layer].detach().reshape(-1),
                  net.res_b[layer].detach().reshape(-1)]
    parts += [net.head_w.detach().reshape(-1), net.head_b.detach().reshape(-1),
              torch.tensor([HEAD_SCALE])]
    flat = torch.cat(parts).numpy().astype(np.float32)
    assert flat.size == weight_count(net.channels)
    return flat


def load_weights(net, flat):
    """Inverse of flatten_weights (the head scale must be HEAD_SCALE)."""
    flat = torch.as_tensor(np.asarray(flat, dtype=np.float32))
    c = net.channels
    pos = 0

    def take(n):
        nonlocal pos
        v = flat[pos:pos + n]
        pos += n
        return v

    with torch.no_grad():
        net.rechannel.copy_(take(c))
        for layer, k in enumerate(KERNEL_SIZES):
            net.conv_w[layer].copy_(take(c * c * k).view(c, c, k))
            net.conv_b[layer].copy_(take(c))
            net.mixin[layer].copy_(take(c))
            net.res_w[layer].copy_(take(c * c).view(c, c))
            net.res_b[layer].copy_(take(c))
        net.head_w.copy_(take(c * HEAD_KERNEL).view(c, HEAD_KERNEL))
        net.head_b.copy_(take(1))
        scale = float(take(1)[0])
    assert pos == flat.numel() and abs(scale - HEAD_SCALE) < 1e-9


def widen(small, large):
    """Nothing to share between widths: the 3-channel net is trained from
    its own start.  Kept as a named no-op so the trainer reads plainly."""
    return large


class FastPathReference:
    """numpy float32 model of the engine's block processing for this shape:
    per-layer ring buffers, blocks of up to max_block frames, prewarm with
    silence on reset.  Slow; for checks only."""

    def __init__(self, flat, channels):
        c = channels
        self.c = c
        w = np.asarray(flat, dtype=np.float32)
        pos = 0

        def take(n):
            nonlocal pos
            v = w[pos:pos + n]
            pos += n
            return v

        self.rechannel = take(c)
        self.layers = []
        for k, d in zip(KERNEL_SIZES, DILATIONS):
            conv = take(c * c * k).reshape(c, c, k)
            layer = dict(k=k, d=d, conv=conv, bias=take(c), mixin=take(c),
                         w1=take(c * c).reshape(c, c), b1=take(c))
            self.layers.append(layer)
        self.head_w = take(c * HEAD_KERNEL).reshape(c, HEAD_KERNEL)
        self.head_b = take(1)[0]
        self.head_scale = take(1)[0]
        assert pos == w.size

    def reset(self):
        # History as plain arrays of past frames (C x rf), oldest first.
        self.hist = [np.zeros((self.c, l["d"] * (l["k"] - 1)), np.float32) for l in self.layers]
        self.head_hist = np.zeros((self.c, HEAD_KERNEL - 1), np.float32)
        self.process(np.zeros(PREWARM_SAMPLES, np.float32))

    def process(self, x):
        x = np.asarray(x, dtype=np.float32)
        n = len(x)
        h = np.outer(self.rechannel, x).astype(np.float32)
        head = np.zeros((self.c, n), np.float32)
        for i, l in enumerate(self.layers):
            k, d = l["k"], l["d"]
            rf = d * (k - 1)
            full = np.concatenate([self.hist[i], h], axis=1)
            self.hist[i] = full[:, full.shape[1] - rf:]
            z = np.repeat(l["bias"][:, None], n, axis=1)
            for t in range(k):
                off = t * d
                z = z + l["conv"][:, :, t] @ full[:, off:off + n]
            z = z + np.outer(l["mixin"], x)
            a = np.where(z >= 0, z, np.float32(NEGATIVE_SLOPE) * z).astype(np.float32)
            head += a
            h = h + l["w1"] @ a + l["b1"][:, None]
        full = np.concatenate([self.head_hist, head], axis=1)
        self.head_hist = full[:, full.shape[1] - (HEAD_KERNEL - 1):]
        y = np.full(n, self.head_b, np.float32)
        for t in range(HEAD_KERNEL):
            y = y + self.head_w[:, t] @ full[:, t:t + n]
        return (y * self.head_scale).astype(np.float32)


def offset_on_silence(flat, channels):
    """The network's output once its whole history holds silence."""
    net = FastPathReference(flat, channels)
    net.reset()
    return float(net.process(np.zeros(HEAD_KERNEL, np.float32))[-1])


def without_offset(flat, channels):
    """The weights with the head bias moved so that the output on silence is
    0.  Training leaves the networks a small constant there (up to 0.002,
    -53 dBFS), which the amplifiers have not: a take played softly counts it
    in full, and the cabinet steps onto it after every reset and crossfade.
    The bias adds to every output alike, so nothing else changes.  It is
    moved until what is left lies within the float rounding of the sum
    (1e-7), so that a second pass changes nothing."""
    w = np.array(flat, dtype=np.float32)
    for _ in range(4):
        offset = offset_on_silence(w, channels)
        if abs(offset) <= 1e-7:
            break
        w[-2] = np.float32(float(w[-2]) - offset / float(w[-1]))
    return w
