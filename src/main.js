// A small greeting demo: sends the typed name to the native side and shows
// the answer.
window.addEventListener('DOMContentLoaded', () => {
  const form = document.querySelector('#greet-form');
  const input = document.querySelector('#greet-input');
  const output = document.querySelector('#greet-msg');
  if (!form || !input || !output) return;
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    try {
      output.textContent = await window.drevantoHost.core.invoke('greet', { name: input.value });
    } catch (error) {
      output.textContent = String(error);
    }
  });
});
