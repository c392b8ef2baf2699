// Media generation for the chat tools: images, music clips and image
// descriptions, plus the list of credential values for redaction. Results
// are data URIs ("data:" + type + ";base64," + Base64) or, for music that
// cannot be inlined, a plain URL.
//
// Every function keeps no state and may be called from several threads.
// Deployment settings (see README): "image_base_url", "music_gateway_base_url",
// "music_api_key", "groq_api_key"; route credentials.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "records/records.h"

namespace tarvik {

// An image for the prompt from the public image service.
Result<std::string> GenerateImagePollinations(const Context& ctx, std::string_view prompt);

// A short music clip from the music gateway: an audio data URI when the
// clip could be downloaded, else its URL.
Result<std::string> GenerateMusic(const Context& ctx, std::string_view prompt, bool instrumental);

// The first http(s) link to an .mp3/.wav/.ogg/.m4a/.aac file, or "".
std::string extractAudioURL(std::string_view text);

// A short description of an image (URL or data URI) by the vision model,
// whose Model, APIKey and APIBaseUrl are used. Possibly empty.
Result<std::string> DescribeImage(const Context& ctx, std::string_view image,
                                  const ModelConfig& vision);

// Every credential value that is set: the route credentials in table order,
// then the music credential, then the Groq credential.
std::vector<std::string> SecretValues();

// The text with every value of SecretValues() (and of `extra`) replaced by
// "[redacted]".
std::string redactSecrets(std::string_view text, const std::vector<std::string>& extra = {});
// The same for an error's text; the kind is kept.
Error redactSecrets(const Error& e, const std::vector<std::string>& extra = {});

// The base address of a deployment setting without trailing slashes, or an
// error naming the setting when it is not configured.
Result<std::string> serviceBase(std::string_view key, std::string_view what);

}  // namespace tarvik
