// Asks the native host twice as soon as the worker starts and reports both
// replies in one POST to the test's listener. The test writes REPORT_PORT
// in front of this file when it copies the extension.
const HOST = 'com.vexlor.vxauthenticator';

function ask(message) {
  return new Promise((resolve) => {
    chrome.runtime.sendNativeMessage(HOST, message, (reply) => {
      if (chrome.runtime.lastError)
        resolve({error: chrome.runtime.lastError.message});
      else
        resolve(reply);
    });
  });
}

(async () => {
  const test = await ask({command: 'test'});
  // A page that is not the key service's own may not choose key types.
  const exec = await ask({
    command: 'exec',
    title: 'Shop',
    input: {uri: {protocol: 'https:', domain: 'shop.example'}, operation: 'auth', firstKeyType: 'rsa'},
  });
  await fetch('http://127.0.0.1:' + REPORT_PORT + '/report', {
    method: 'POST',
    body: JSON.stringify({test, exec}),
  });
})();
